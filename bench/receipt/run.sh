#!/usr/bin/env bash
# A transaction receipt under load: GET /transactions/receipt with "token
# login:token" through the service, driven by wrk, beside its ceiling: the
# same statements (the authentication's, the portal check, and the receipt's
# reads of the transaction, customer, tariff, rate plans, portal, meter and
# arrears; taken from the server's general log of one request) issued straight to MariaDB by a native client at the same
# concurrency, measured in the same run.
#   bench/receipt/run.sh [SECONDS] [CONNECTIONS]   (VORLA_BENCH_ROUNDS rounds, default 5, of SECONDS (6) a side)
# The receipt is of a cash sale with two tariff blocks, a levy, VAT, fees, an
# arrears payment and two tokens, among 20,000 other transactions.
# VORLA_BENCH_PLACEMENT: "split" (the default) runs MariaDB on the first half
# of the CPUs and everything else (wrk, the service, the native client) on the
# other half, as when the database has a host of its own; "shared" lets all
# of them share every CPU.
# VORLA_BENCH_BINARY measures another build's service. Builds in build-bench/ (VORLA_BENCH_BUILD; VORLA_BENCH_JOBS jobs, at most 8), keeps its database and logs in
# .local/bench/receipt/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
SECS=${1:-6}
CONNS=${2:-64}
BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
WORK=$ROOT/.local/bench/receipt
DB=vorla_bench_receipt

. bench/lib.sh
bench_need wrk
bench_build "$(nproc)" vorlaapi receipt_ceiling
bench_service_binary
bench_start_db

bench_place

# Portal bench (VAT 15 %), customer A1 with the STS meter SO and the tariff
# RES (plans of tiers "1", "B2" and "L"), transaction 801 and an arrears
# history of three rows, and one active user with an API token.
bench_user 100.00
bench_sql <<SQL
INSERT INTO portals (portal, portalname, mnytext, mnysymbol, theme, vcname, stsmode, taxperc, taxabbrev, receiptheader)
  VALUES ('bench', 'Bench', 'JMD', '\$', 'default', 'Bench', 'STS', 0.15, 'GCT', 'Bench & Sons <b>Power</b>');
INSERT INTO customers (portal, account, contract, name, address1, address2)
  VALUES ('bench', 'A1', 'CA1', 'Ann', '1 Main St', 'Kingston');
INSERT INTO meters (portal, serialnumber, account, locid, com, units, sgc, ststi, stskeyrev)
  VALUES ('bench', 'SO', 'A1', 'L1', 'STS', 'kWh', '700001', '2', 3);
INSERT INTO tariff (portal, tariff, description) VALUES ('bench', 'RES', 'Residential');
INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, rateplandesc, units) VALUES
  ('bench', 'RES', 'Electricity', '1', 0.5, '2020-01-01 00:00:00', '2099-01-01 00:00:00', 'First 100', 'kWh'),
  ('bench', 'RES', 'Electricity', 'B2', 0.75, '2020-01-01 00:00:00', '2099-01-01 00:00:00', 'Above', 'kWh'),
  ('bench', 'RES', 'Levy', 'L', 0.02, '2020-01-01 00:00:00', '2099-01-01 00:00:00', 'Road levy', 'kWh');
INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, currency, tariff, amount,
    paid, services, wh, bt1wh, bt1amt)
  SELECT 100000 + seq, 'bench', 'benchuser', CONCAT('F', seq MOD 500), 'L1', CONCAT('S', seq MOD 500),
    '2024-02-01 00:00:00' + INTERVAL seq MINUTE, 'cash', 'JMD', 'RES', 10, 10, 10, 20000, 20000, 10
  FROM seq_1_to_20000;
INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, ststoken, currency, tariff,
    amount, paid, services, vat, fixed, wh, bt1wh, bt1amt, bt2wh, bt2amt, bt3wh, bt3amt, levy, arrears, mgmtfee,
    vendoraddtransfee, units, govnum)
  VALUES (801, 'bench', 'benchuser', 'A1', 'L1', 'SO', '2024-03-01 10:00:00', 'cash',
    '11112222333344445555-66667777888899990000', 'JMD', 'RES', 100, 100, 80, 12, 5, 150000, 100000, 50, 40000, 30,
    10000, 0, 1.25, 8, 1, 0.5, 'kWh', 'G-1');
INSERT INTO specialarrears (portal, account, arrearsid, \`transaction\`, payplan, amount, created) VALUES
  ('bench', 'A1', 3, 0, 'monthly', -20, '2024-01-01 00:00:00'),
  ('bench', 'A1', 3, 801, 'payment', 8, '2024-03-01 10:00:00'),
  ('bench', 'A1', 3, 0, 'payment', 5, '2024-03-05 00:00:00');
SQL

PORT=${VORLA_BENCH_PORT:-$(bench_free_port)}
bench_config "$WORK/config.toml"

bench_start_service "$WORK/config.toml" "$WORK/service.log" "$PORT"
URL="http://127.0.0.1:$PORT/transactions/receipt?portal=bench&transaction_id=801"

# The statements one request costs, from the server's general log: a first
# request prepares them on the service's connection, the second (after a
# marker) is the one read. The native client issues exactly these.
bench_general_log "$WORK/general.log"
code=$(curl -s -o "$WORK/receipt.json" -w '%{http_code}' -H "$AUTH" "$URL")
bench_mark receipt-bench-marker
curl -s -o /dev/null -H "$AUTH" "$URL"
bench_general_log_off
[ "$code" = 200 ] || { echo "GET /transactions/receipt answered $code, not 200" >&2; exit 1; }
grep -q '"arrear":\[' "$WORK/receipt.json" && grep -q '"levy":\[' "$WORK/receipt.json" ||
  { echo "the receipt lacks its arrears or levy; see $WORK/receipt.json" >&2; exit 1; }
bench_statements "$WORK/general.log" receipt-bench-marker "$WORK/statements.tsv"
NSTMT=$(wc -l <"$WORK/statements.tsv")
echo "== one request: $NSTMT statements ($WORK/statements.tsv)" >&2
cut -f1 "$WORK/statements.tsv" | sed -E 's/^(query\t)?SELECT .* FROM ([a-z_`]+).*/\2/' | sort | uniq -c | sort -rn >&2

bench_wrk_threads
ROUNDS=${VORLA_BENCH_ROUNDS:-5}
bench_warm 2 -H "$AUTH" "$URL"
bench_native receipt/receipt_ceiling "$WORK/statements.tsv" "$CONNS" 2 >/dev/null

# Rounds of the service and the ceiling back to back (bench_round). The
# median of the rounds' ratios is the figure.
run_service() {
  read -r T0 S0 < <(bench_steal_ticks)
  CPU0=$(bench_cpu_ticks); DB0=$(bench_cpu_ticks "$DB_PID")
  [ "$r" != 1 ] || bench_profile receipt $((SECS - 1))
  bench_wrk "$WORK/wrk.txt" "$SECS" -H "$AUTH" "$URL"
  CPU1=$(bench_cpu_ticks); DB1=$(bench_cpu_ticks "$DB_PID")
  [ "$r" != 1 ] || bench_profile_report receipt
  SERVICE_STEAL=$(bench_steal_since "$T0" "$S0")
  SERVICE=$WRK_RPS REQUESTS=$WRK_REQUESTS
  P50=$(bench_to_us "$WRK_P50") P90=$(bench_to_us "$WRK_P90") P99=$(bench_to_us "$WRK_P99")
}
run_ceiling() {
  read -r T2 S2 < <(bench_steal_ticks)
  DB2=$(bench_cpu_ticks "$DB_PID")
  read -r CEIL CEIL_CPU CEIL_N CP50 CP90 CP99 < <(bench_native receipt/receipt_ceiling "$WORK/statements.tsv" "$CONNS" "$SECS")
  DB3=$(bench_cpu_ticks "$DB_PID")
  CEILING_STEAL=$(bench_steal_since "$T2" "$S2")
}
: >"$WORK/rounds.txt"
for r in $(seq 1 "$ROUNDS"); do
  echo "== round $r/$ROUNDS ($PLACEMENT CPUs): service (wrk -t$THREADS -c$CONNS -d${SECS}s) and ceiling ($CONNS native connections)" >&2
  bench_round "$r" run_service run_ceiling
  echo "$SERVICE $CEIL $(bench_ratio "$SERVICE" "$CEIL" 3) $(bench_per_request $((CPU1 - CPU0)) "$REQUESTS") $CEIL_CPU \
$P50 $P90 $P99 $CP50 $CP90 $CP99 $(bench_per_request $((DB1 - DB0)) "$REQUESTS") \
$(bench_per_request $((DB3 - DB2)) "$CEIL_N") $SERVICE_STEAL $CEILING_STEAL $(cut -d' ' -f1 /proc/loadavg)" \
    >>"$WORK/rounds.txt"
done

# Latencies in microseconds; CPU per request of the service, of the native
# client and of MariaDB in each half; "steal" the share of the machine's CPU
# time the hypervisor took in the service's / the ceiling's half.
echo
printf '%-5s %10s %10s %5s | %-26s | %-26s | %9s %9s | %9s %9s | %7s %5s\n' round service/s ceiling/s ratio \
  "service p50/p90/p99 us" "ceiling p50/p90/p99 us" "svc CPU" "ceil CPU" "db (svc)" "db (ceil)" steal load
awk '{ printf "%-5d %10.1f %10.1f %5.2f | %8.0f %8.0f %8.0f | %8.0f %8.0f %8.0f | %6.1f us %6.1f us | %6.1f us %6.1f us | %3s/%s%% %5s\n",
         NR, $1, $2, $3, $6, $7, $8, $9, $10, $11, $4, $5, $12, $13, $14, $15, $16 }' "$WORK/rounds.txt"
read -r _ _ MEDIAN _ < <(bench_median_row "$WORK/rounds.txt" 3)
echo
printf 'ratio (median of %d rounds): %.2f  (service GET /transactions/receipt / the same %d statements from a native client; %d connections; %s CPUs)\n' \
  "$ROUNDS" "$MEDIAN" "$NSTMT" "$CONNS" "$PLACEMENT"
