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

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/deps.sh --bench)" >&2; exit 1; }

. bench/lib.sh
bench_build "$(nproc)" vorlaapi receipt_ceiling
bench_service_binary
bench_start_db

DB_PID=$(cat "$WORK/db/mysqld.pid")
bench_place "$DB_PID"

# Portal bench (VAT 15 %), customer A1 with the STS meter SO and the tariff
# RES (plans of tiers "1", "B2" and "L"), transaction 801 and an arrears
# history of three rows, and one active user with an API token.
TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
SYSTOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
db_load "$DB" db/schema.sql
mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot "$DB" <<SQL
INSERT INTO portals (portal, portalname, mnytext, mnysymbol, theme, vcname, stsmode, taxperc, taxabbrev, receiptheader)
  VALUES ('bench', 'Bench', 'JMD', '\$', 'default', 'Bench', 'STS', 0.15, 'GCT', 'Bench & Sons <b>Power</b>');
INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active, vendorlimit)
  VALUES ('bench', 'benchuser', SHA1('bench-password'), '$TOKEN', 'Bench User', 'CSR', 2, 1, 100.00);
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
AUTH="Authorization: token benchuser:$TOKEN"
URL="http://127.0.0.1:$PORT/transactions/receipt?portal=bench&transaction_id=801"

# The statements one request costs, from the server's general log: a first
# request prepares them on the service's connection, the second (after a
# marker) is the one read. The native client issues exactly these.
sql() { mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot -N "$@" >/dev/null; }
rm -f "$WORK/general.log"
sql -e "SET GLOBAL general_log_file = '$WORK/general.log', general_log = 1"
code=$(curl -s -o "$WORK/receipt.json" -w '%{http_code}' -H "$AUTH" "$URL")
sql -e "SELECT 'receipt-bench-marker'"
curl -s -o /dev/null -H "$AUTH" "$URL"
sql -e "SET GLOBAL general_log = 0"
[ "$code" = 200 ] || { echo "GET /transactions/receipt answered $code, not 200" >&2; exit 1; }
grep -q '"arrear":\[' "$WORK/receipt.json" && grep -q '"levy":\[' "$WORK/receipt.json" ||
  { echo "the receipt lacks its arrears or levy; see $WORK/receipt.json" >&2; exit 1; }
python3 bench/receipt/statements.py "$WORK/general.log" receipt-bench-marker >"$WORK/statements.tsv"
NSTMT=$(wc -l <"$WORK/statements.tsv")
echo "== one request: $NSTMT statements ($WORK/statements.tsv)" >&2
cut -f1 "$WORK/statements.tsv" | sed -E 's/^(query\t)?SELECT .* FROM ([a-z_`]+).*/\2/' | sort | uniq -c | sort -rn >&2

THREADS=$(( CLIENT_NCPU / 4 )); [ "$THREADS" -ge 1 ] || THREADS=1
ROUNDS=${VORLA_BENCH_ROUNDS:-5}
CEILING=("${ON_CLIENT[@]}" "$CEILING_DIR/bench/receipt/receipt_ceiling" "$VORLA_DB_SOCKET" "$DB" "$WORK/statements.tsv")
# A short warm-up fills the connection pool and the statement caches.
"${ON_CLIENT[@]}" wrk -t"$THREADS" -c"$CONNS" -d2s -H "$AUTH" "$URL" >/dev/null
"${CEILING[@]}" "$CONNS" 2 >/dev/null
# A process's CPU time (user + system, in clock ticks), the service's by default.
cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$SVC_PID}/stat"; }
HZ=$(getconf CLK_TCK)
# The machine's CPU time so far and the part of it stolen by the hypervisor.
steal_ticks() { awk '$1 == "cpu" { t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9 }' /proc/stat; }
steal_since() {
  local t s
  read -r t s < <(steal_ticks)
  awk -v t=$((t - $1)) -v s=$((s - $2)) 'BEGIN { printf "%.0f", (t > 0 ? 100 * s / t : 0) }'
}
# wrk's latency in microseconds ("812.00us", "1.20ms", "2.00s").
to_us() { awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else print n * 1e6 }'; }

# Rounds of the service and the ceiling back to back; odd rounds run the
# service first, even rounds the ceiling. The median of the rounds' ratios is
# the figure.
run_service() {
  read -r T0 S0 < <(steal_ticks)
  CPU0=$(cpu_ticks); DB0=$(cpu_ticks "$DB_PID")
  [ "$r" != 1 ] || bench_profile receipt $((SECS - 1))
  "${ON_CLIENT[@]}" wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" --latency -H "$AUTH" "$URL" >"$WORK/wrk.txt"
  CPU1=$(cpu_ticks); DB1=$(cpu_ticks "$DB_PID")
  [ "$r" != 1 ] || bench_profile_report receipt
  SERVICE_STEAL=$(steal_since "$T0" "$S0")
  if grep -q "Non-2xx" "$WORK/wrk.txt"; then cat "$WORK/wrk.txt" >&2; echo "some requests were not answered 200" >&2; exit 1; fi
  SERVICE=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
  REQUESTS=$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")
  P50=$(to_us "$(awk '$1 == "50%" {print $2}' "$WORK/wrk.txt")")
  P90=$(to_us "$(awk '$1 == "90%" {print $2}' "$WORK/wrk.txt")")
  P99=$(to_us "$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")")
}
run_ceiling() {
  read -r T2 S2 < <(steal_ticks)
  DB2=$(cpu_ticks "$DB_PID")
  read -r CEIL CEIL_CPU CEIL_N CP50 CP90 CP99 < <("${CEILING[@]}" "$CONNS" "$SECS")
  DB3=$(cpu_ticks "$DB_PID")
  CEILING_STEAL=$(steal_since "$T2" "$S2")
}
: >"$WORK/rounds.txt"
for r in $(seq 1 "$ROUNDS"); do
  echo "== round $r/$ROUNDS ($PLACEMENT CPUs): service (wrk -t$THREADS -c$CONNS -d${SECS}s) and ceiling ($CONNS native connections)" >&2
  if [ $((r % 2)) -eq 1 ]; then run_service; run_ceiling; else run_ceiling; run_service; fi
  echo "$SERVICE $CEIL $(awk -v s="$SERVICE" -v c="$CEIL" 'BEGIN { printf "%.3f", s / c }') \
$(awk -v t=$((CPU1 - CPU0)) -v hz="$HZ" -v n="$REQUESTS" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }') $CEIL_CPU \
$P50 $P90 $P99 $CP50 $CP90 $CP99 \
$(awk -v d=$((DB1 - DB0)) -v hz="$HZ" -v n="$REQUESTS" 'BEGIN { printf "%.1f", d / hz * 1e6 / n }') \
$(awk -v d=$((DB3 - DB2)) -v hz="$HZ" -v n="$CEIL_N" 'BEGIN { printf "%.1f", d / hz * 1e6 / n }') \
$SERVICE_STEAL $CEILING_STEAL $(cut -d' ' -f1 /proc/loadavg)" >>"$WORK/rounds.txt"
done

# Latencies in microseconds; CPU per request of the service, of the native
# client and of MariaDB in each half; "steal" the share of the machine's CPU
# time the hypervisor took in the service's / the ceiling's half.
echo
printf '%-5s %10s %10s %5s | %-26s | %-26s | %9s %9s | %9s %9s | %7s %5s\n' round service/s ceiling/s ratio \
  "service p50/p90/p99 us" "ceiling p50/p90/p99 us" "svc CPU" "ceil CPU" "db (svc)" "db (ceil)" steal load
awk '{ printf "%-5d %10.1f %10.1f %5.2f | %8.0f %8.0f %8.0f | %8.0f %8.0f %8.0f | %6.1f us %6.1f us | %6.1f us %6.1f us | %3s/%s%% %5s\n",
         NR, $1, $2, $3, $6, $7, $8, $9, $10, $11, $4, $5, $12, $13, $14, $15, $16 }' "$WORK/rounds.txt"
MEDIAN=$(sort -n -k3 "$WORK/rounds.txt" | awk '{ r[NR] = $3 } END { print r[int((NR + 1) / 2)] }')
echo
printf 'ratio (median of %d rounds): %.2f  (service GET /transactions/receipt / the same %d statements from a native client; %d connections; %s CPUs)\n' \
  "$ROUNDS" "$MEDIAN" "$NSTMT" "$CONNS" "$PLACEMENT"
