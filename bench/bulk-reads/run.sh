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

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/deps.sh --bench)" >&2; exit 1; }

. bench/lib.sh
bench_build "$(nproc)" vorlaapi receipt_ceiling
bench_service_binary
CEILING_BIN=$CEILING_DIR/bench/receipt/receipt_ceiling
bench_start_db
DB_PID=$(cat "$WORK/db/mysqld.pid")
bench_place "$DB_PID"

TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
SYSTOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
db_load "$DB" db/schema.sql
mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot "$DB" <<SQL
INSERT INTO portals (portal, portalname, mnytext, mnysymbol, theme, vcname, stsmode)
  VALUES ('bench', 'Bench', 'JMD', '\$', 'default', 'Bench', 'STS');
INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active)
  VALUES ('bench', 'benchuser', SHA1('bench-password'), '$TOKEN', 'Bench User', 'CSR', 2, 1);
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
AUTH="Authorization: token benchuser:$TOKEN"
BASE="http://127.0.0.1:$PORT"

accounts=$(seq -s'|' -f 'A%g' 101 300)
cards=$(seq -s'&' -f 'card=%g' 1001 1500)
declare -A URLS=(
  [values]="$BASE/customers/wallet/get-values?portal=bench&account=$accounts"
  [cards]="$BASE/vorlacards/verify?portal=bench&$cards"
  [arrears]="$BASE/customers/arrears/get-arrears/for-customer?portal=bench&account=A7&details=true"
)

sql() { mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot -N "$@" >/dev/null; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$SVC_PID}/stat"; }
HZ=$(getconf CLK_TCK)
THREADS=$(( CLIENT_NCPU / 4 )); [ "$THREADS" -ge 1 ] || THREADS=1

# The statements of one request of each case, from one general log (a
# prepared statement's values show only when the log was on as it was
# prepared): a first request prepares them, the second (after a marker) is
# the one read, up to the case's end marker.
rm -f "$WORK/general.log"
sql -e "SET GLOBAL general_log_file = '$WORK/general.log', general_log = 1"
for name in $CASES; do
  url=${URLS[$name]}
  code=$(curl -s -o "$WORK/$name.json" -w '%{http_code}' -H "$AUTH" "$url")
  sql -e "SELECT 'bulk-bench-$name'"
  curl -s -o /dev/null -H "$AUTH" "$url"
  sql -e "SELECT 'bulk-bench-end-$name'"
  [ "$code" = 200 ] || { echo "$name answered $code, not 200: $(head -c 300 "$WORK/$name.json")" >&2; exit 1; }
done
sql -e "SET GLOBAL general_log = 0"
for name in $CASES; do
  sed "/bulk-bench-end-$name/,\$d" "$WORK/general.log" >"$WORK/general-$name.log"
  python3 bench/receipt/statements.py "$WORK/general-$name.log" "bulk-bench-$name" >"$WORK/$name.tsv"
done

printf '%-8s %5s %5s | %10s %10s %6s | %12s %12s | %10s\n' case round stmts service/s ceiling/s ratio \
  "svc CPU/req" "client CPU/req" "svc p50"
for name in $CASES; do
  url=${URLS[$name]}
  n=$(wc -l <"$WORK/$name.tsv")
  ceiling=("${ON_CLIENT[@]}" "$CEILING_BIN" "$VORLA_DB_SOCKET" "$DB" "$WORK/$name.tsv")
  "${ON_CLIENT[@]}" wrk -t"$THREADS" -c"$CONNS" -d1s -H "$AUTH" "$url" >/dev/null
  "${ceiling[@]}" "$CONNS" 1 >/dev/null
  : >"$WORK/$name.rounds"
  for r in $(seq 1 "$ROUNDS"); do
    svc() {
      CPU0=$(cpu_ticks)
      [ "$r" != 1 ] || bench_profile "$name" $((SECS - 1))
      "${ON_CLIENT[@]}" wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" --latency -H "$AUTH" "$url" >"$WORK/wrk.txt"
      CPU1=$(cpu_ticks)
      [ "$r" != 1 ] || bench_profile_report "$name"
      if grep -q "Non-2xx" "$WORK/wrk.txt"; then cat "$WORK/wrk.txt" >&2; exit 1; fi
      S=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
      N=$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")
      P50=$(awk '$1 == "50%" {print $2}' "$WORK/wrk.txt")
    }
    ceil() { read -r C CCPU _ < <("${ceiling[@]}" "$CONNS" "$SECS"); }
    if [ $((r % 2)) -eq 1 ]; then svc; ceil; else ceil; svc; fi
    awk -v name="$name" -v r="$r" -v n="$n" -v s="$S" -v c="$C" -v t=$((CPU1 - CPU0)) -v hz="$HZ" -v req="$N" \
        -v cc="$CCPU" -v p="$P50" 'BEGIN {
      printf "%-8s %5d %5d | %10.1f %10.1f %6.2f | %9.0f us %9.0f us | %10s\n", name, r, n, s, c, s / c,
        t / hz * 1e6 / req, cc, p }' | tee -a "$WORK/$name.rounds"
  done
done
echo "(placement $PLACEMENT; $CONNS connections; load average $(cut -d' ' -f1-3 /proc/loadavg))"
