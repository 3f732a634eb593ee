#!/usr/bin/env bash
# The reads whose work grows with their input, each beside its ceiling: the
# same statements (taken from the server's general log of one request)
# issued straight to MariaDB by a native client (receipt_ceiling) at the same
# concurrency, measured in the same run.
#   bench/bulk-reads/run.sh [SECONDS] [CONNECTIONS]   (VORLA_BENCH_ROUNDS rounds, default 3, of SECONDS (5) a side)
# Cases (VORLA_BENCH_CASES, default all):
#   values   GET /customers/wallet/get-values for 200 accounts of two meters
#            each (a currency and a kWh meter), all wallets present;
#   cards    GET /vorlacards/verify of 500 cards;
#   arrears  GET /customers/arrears/get-arrears/for-customer&details=true of
#            one customer with 1,000 arrears of three rows each.
# Placement (VORLA_BENCH_PLACEMENT) and builds as bench/receipt/run.sh;
# VORLA_BENCH_BINARY measures another build; VORLA_BENCH_PERF=1 profiles the
# service in each case's first round ($WORK/CASE.perf.txt).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
SECS=${1:-5}
CONNS=${2:-16}
BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
WORK=$ROOT/.local/bench/bulk-reads
DB=vorla_bench_bulk
CASES=${VORLA_BENCH_CASES:-values cards arrears}
ROUNDS=${VORLA_BENCH_ROUNDS:-3}

. bench/lib.sh
bench_need wrk
bench_build "$(nproc)" vorlaapi receipt_ceiling
bench_service_binary
bench_start_db
bench_place

bench_user
bench_sql <<SQL
INSERT INTO portals (portal, portalname, mnytext, mnysymbol, theme, vcname, stsmode)
  VALUES ('bench', 'Bench', 'JMD', '\$', 'default', 'Bench', 'STS');
INSERT INTO userperms (portal, login, perm) VALUES ('bench', 'benchuser', 'vcactivate');
INSERT INTO customers (portal, account, contract, name) SELECT 'bench', CONCAT('A', seq), CONCAT('K', seq), 'N'
  FROM seq_1_to_20000;
INSERT INTO meters (portal, serialnumber, account, locid, units, created, amiwallet)
  SELECT 'bench', CONCAT('C', seq), CONCAT('A', seq), 'L', 'kWh', '2020-01-01 00:00:00', 'currency' FROM seq_1_to_20000;
INSERT INTO meters (portal, serialnumber, account, locid, units, created, amiwallet)
  SELECT 'bench', CONCAT('U', seq), CONCAT('A', seq), 'L', 'kWh', '2020-01-01 00:00:00', 'units' FROM seq_1_to_20000;
INSERT INTO wallet (portal, wallet, balance) SELECT 'bench', CONCAT('A', seq), seq / 100 FROM seq_1_to_20000;
INSERT INTO unitwallet (portal, account, units, balance) SELECT 'bench', CONCAT('A', seq), 'kWh', seq / 8
  FROM seq_1_to_20000;
INSERT INTO vorlacards (uniq, portal, batch, coupon, value, remainingvalue, created, expires, activated, soldto,
    createdbylogin)
  SELECT seq, 'bench', 1, CONCAT('59', LPAD(seq, 14, '0')), 1.00, 1.00, '2024-01-01 00:00:00', '2099-01-01 00:00:00', 0,
    '', 'seed' FROM seq_1_to_5000;
INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable) VALUES ('bench', 'WATER', 'Water', '4100', 1);
INSERT INTO specialarrears (portal, account, arrearsid, created, \`transaction\`, arrearstype, payplan, amount, startdate)
  SELECT 'bench', 'A7', seq, '2024-01-01 00:00:00' + INTERVAL seq HOUR, 0, 'WATER', '100%', -10, '2024-01-01 00:00:00'
  FROM seq_1_to_1000;
INSERT INTO specialarrears (portal, account, arrearsid, created, \`transaction\`, arrearstype, payplan, amount)
  SELECT 'bench', 'A7', 1 + seq DIV 2, '2024-06-01 00:00:00' + INTERVAL seq MINUTE, seq, 'WATER', 'payment', 1
  FROM seq_0_to_1999;
SQL

PORT=${VORLA_BENCH_PORT:-$(bench_free_port)}
bench_config "$WORK/config.toml" vorla-bench-bulk
# No background poll among the statements the general log shows.
printf '\n[Service]\nSetCreditPollMs = 3600000\n' >>"$WORK/config.toml"
bench_start_service "$WORK/config.toml" "$WORK/service.log" "$PORT"
BASE="http://127.0.0.1:$PORT"

accounts=$(seq -s'|' -f 'A%g' 101 300)
cards=$(seq -s'&' -f 'card=%g' 1001 1500)
declare -A URLS=(
  [values]="$BASE/customers/wallet/get-values?portal=bench&account=$accounts"
  [cards]="$BASE/vorlacards/verify?portal=bench&$cards"
  [arrears]="$BASE/customers/arrears/get-arrears/for-customer?portal=bench&account=A7&details=true"
)

bench_wrk_threads

# The statements of one request of each case, from one general log (a
# prepared statement's values show only when the log was on as it was
# prepared): a first request prepares them, the second (after a marker) is
# the one read, up to the case's end marker.
bench_general_log "$WORK/general.log"
for name in $CASES; do
  url=${URLS[$name]}
  code=$(curl -s -o "$WORK/$name.json" -w '%{http_code}' -H "$AUTH" "$url")
  bench_mark "bulk-bench-$name"
  curl -s -o /dev/null -H "$AUTH" "$url"
  bench_mark "bulk-bench-end-$name"
  [ "$code" = 200 ] || { echo "$name answered $code, not 200: $(head -c 300 "$WORK/$name.json")" >&2; exit 1; }
done
bench_general_log_off
for name in $CASES; do
  sed "/bulk-bench-end-$name/,\$d" "$WORK/general.log" >"$WORK/general-$name.log"
  bench_statements "$WORK/general-$name.log" "bulk-bench-$name" "$WORK/$name.tsv"
done

printf '%-8s %5s %5s | %10s %10s %6s | %12s %12s | %10s\n' case round stmts service/s ceiling/s ratio \
  "svc CPU/req" "client CPU/req" "svc p50"
for name in $CASES; do
  url=${URLS[$name]}
  n=$(wc -l <"$WORK/$name.tsv")
  bench_warm 1 -H "$AUTH" "$url"
  bench_native receipt/receipt_ceiling "$WORK/$name.tsv" "$CONNS" 1 >/dev/null
  : >"$WORK/$name.rounds"
  for r in $(seq 1 "$ROUNDS"); do
    svc() {
      CPU0=$(bench_cpu_ticks)
      [ "$r" != 1 ] || bench_profile "$name" $((SECS - 1))
      bench_wrk "$WORK/wrk.txt" "$SECS" -H "$AUTH" "$url"
      CPU1=$(bench_cpu_ticks)
      [ "$r" != 1 ] || bench_profile_report "$name"
      S=$WRK_RPS N=$WRK_REQUESTS P50=$WRK_P50
    }
    ceil() { read -r C CCPU _ < <(bench_native receipt/receipt_ceiling "$WORK/$name.tsv" "$CONNS" "$SECS"); }
    bench_round "$r" svc ceil
    awk -v name="$name" -v r="$r" -v n="$n" -v s="$S" -v c="$C" -v t=$((CPU1 - CPU0)) -v hz="$HZ" -v req="$N" \
        -v cc="$CCPU" -v p="$P50" 'BEGIN {
      printf "%-8s %5d %5d | %10.1f %10.1f %6.2f | %9.0f us %9.0f us | %10s\n", name, r, n, s, c, s / c,
        t / hz * 1e6 / req, cc, p }' | tee -a "$WORK/$name.rounds"
  done
done
echo "(placement $PLACEMENT; $CONNS connections; load average $(cut -d' ' -f1-3 /proc/loadavg))"
