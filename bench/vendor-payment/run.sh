#!/usr/bin/env bash
# Vendor payments under load: POST /vendormgmt/payment/receive (the external
# form: one amount spread evenly over a Credit group's cashiers, each
# cashier's batch closed, a payment row and two ledger rows each, in one
# transaction) for groups of 1, 10 and 100 cashiers, driven by wrk, beside
# its ceiling: the same statements (the authentication's, the group and
# portal reads, the outstanding total and the cashier list, then the
# transaction: the group read again, the row locks, the balance updates and
# read-backs, the payment and ledger inserts and the commit; taken from the
# server's general log of one request) issued straight to MariaDB by a native
# client, each request's transaction as one transaction, at the same
# concurrency, measured in the same run.
#   bench/vendor-payment/run.sh [SECONDS] [CONNECTIONS]   (VORLA_BENCH_ROUNDS rounds, default 3, of SECONDS (5) a side)
# Every payment of a group contends for the same balance rows, in the service
# and in the ceiling alike: the figure is payments per second of one group.
# VORLA_BENCH_SIZES: the group sizes (default "1 10 100").
# VORLA_BENCH_PLACEMENT: "split" (the default) runs MariaDB on the first half
# of the CPUs and everything else on the other half; "shared" lets all of them
# share every CPU.
# VORLA_BENCH_BINARY measures another build's service. Builds in build-bench/ (VORLA_BENCH_BUILD; VORLA_BENCH_JOBS jobs, at most 8), keeps its database and logs in
# .local/bench/vendor-payment/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
SECS=${1:-5}
CONNS=${2:-16}
SIZES=${VORLA_BENCH_SIZES:-"1 10 100"}
BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
WORK=$ROOT/.local/bench/vendor-payment
DB=vorla_bench_vendorpay

. bench/lib.sh
bench_need wrk
bench_build "$(nproc)" vorlaapi receipt_ceiling
bench_service_binary
bench_start_db

bench_place

# Portal bench; for each size N the external Credit group G<N> with N active
# cashiers (G<N>-c1 ...), each owing 1,000,000,000.00 so that no payment of the
# run pays one off; one active user with an API token makes the payments.
bench_user
{
  cat <<SQL
INSERT INTO portals (portal, portalname, mnytext, mnysymbol) VALUES ('bench', 'Bench', 'JMD', '\$');
SQL
  for n in $SIZES; do
    cat <<SQL
INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, external) VALUES ('bench', 'G$n', 'Group $n', 'Credit', 1);
INSERT INTO systemusers (portal, login, name, systemrole, active, vendor, vendornumber)
  SELECT 'bench', CONCAT('G$n-c', seq), 'Cashier', 'CSR', 1, 1, 'G$n' FROM seq_1_to_$n;
INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber)
  SELECT 'bench', CONCAT('G$n-c', seq), 1000000000.00, 0, 'G$n' FROM seq_1_to_$n;
SQL
  done
} | bench_sql

PORT=${VORLA_BENCH_PORT:-$(bench_free_port)}
bench_config "$WORK/config.toml"

bench_start_service "$WORK/config.toml" "$WORK/service.log" "$PORT"
bench_wrk_threads
ROUNDS=${VORLA_BENCH_ROUNDS:-3}

# The statements of one payment of each size, from the general log: a first
# payment prepares them on the service's connections (the server shows a
# statement's values in the log only when the log was on as it was
# prepared, so every size is taken before any load), the one after the
# size's marker is read.
body() { echo "{\"portal\":\"bench\",\"vendor_number\":\"G$1\",\"amount\":$1,\"comment\":\"bench\",\"from_ip\":\"10.0.0.1\"}"; }
url() { echo "http://127.0.0.1:$PORT/vendormgmt/payment/receive?vendor_number=G$1"; }
bench_general_log "$WORK/general.log"
for n in $SIZES; do
  code=$(curl -s -o "$WORK/payment-$n.json" -w '%{http_code}' -H "$AUTH" -d "$(body "$n")" "$(url "$n")")
  [ "$code" = 200 ] || { echo "POST /vendormgmt/payment/receive answered $code; see $WORK/payment-$n.json" >&2; exit 1; }
  bench_mark "vendorpay-bench-marker-$n-end"
  curl -s -o /dev/null -H "$AUTH" -d "$(body "$n")" "$(url "$n")"
  bench_mark "vendorpay-bench-marker-after-$n"
done
bench_general_log_off

: >"$WORK/summary.txt"
for n in $SIZES; do
  URL=$(url "$n")
  cat >"$WORK/post-$n.lua" <<LUA
wrk.method = "POST"
wrk.body = '$(body "$n")'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "token benchuser:$TOKEN"
LUA
  # The payment between the size's two markers.
  awk -v a="vendorpay-bench-marker-after-$n" 'index($0, a) { exit } { print }' "$WORK/general.log" >"$WORK/general-$n.log"
  bench_statements "$WORK/general-$n.log" "vendorpay-bench-marker-$n-end" "$WORK/statements-$n.tsv"
  NSTMT=$(wc -l <"$WORK/statements-$n.tsv")
  echo "== group of $n: $NSTMT statements a payment ($WORK/statements-$n.tsv)" >&2
  grep -q "^query	START TRANSACTION" "$WORK/statements-$n.tsv" && grep -q "^query	COMMIT" "$WORK/statements-$n.tsv" ||
    { echo "the payment's statements hold no transaction" >&2; exit 1; }
  # The service's payment transactions run at READ COMMITTED, set on its
  # session once a connection (no SET TRANSACTION in the log): the ceiling's
  # connections, opened as it starts, take that level from the global one.
  CEILING() {
    bench_sql -e "SET GLOBAL tx_isolation = 'READ-COMMITTED'"
    bench_native receipt/receipt_ceiling "$WORK/statements-$n.tsv" "$@"
    bench_sql -e "SET GLOBAL tx_isolation = 'REPEATABLE-READ'"
  }
  bench_warm 2 -s "$WORK/post-$n.lua" "$URL"
  CEILING "$CONNS" 2 >/dev/null
  : >"$WORK/rounds-$n.txt"
  for r in $(seq 1 "$ROUNDS"); do
    run_service() {
      bench_wrk "$WORK/wrk-$n.txt" "$SECS" -s "$WORK/post-$n.lua" "$URL"
      SERVICE=$WRK_RPS P50=$(bench_to_us "$WRK_P50") P99=$(bench_to_us "$WRK_P99")
    }
    run_ceiling() { read -r CEIL _ _ CP50 _ CP99 < <(CEILING "$CONNS" "$SECS"); }
    bench_round "$r" run_service run_ceiling
    echo "$SERVICE $CEIL $(bench_ratio "$SERVICE" "$CEIL" 3) $P50 $P99 $CP50 $CP99" >>"$WORK/rounds-$n.txt"
    echo "   round $r: service $SERVICE/s, ceiling $CEIL/s" >&2
  done
  MEDIAN=$(bench_median_row "$WORK/rounds-$n.txt" 3)
  echo "$n $NSTMT $MEDIAN" >>"$WORK/summary.txt"
done

echo
printf '%-8s %6s %12s %12s %6s | %-18s | %-18s\n' cashiers stmts service/s ceiling/s ratio "service p50/p99 us" \
  "ceiling p50/p99 us"
awk '{ printf "%-8d %6d %12.1f %12.1f %6.2f | %8.0f %8.0f | %8.0f %8.0f\n", $1, $2, $3, $4, $5, $6, $7, $8, $9 }' \
  "$WORK/summary.txt"
echo
echo "(median round of $ROUNDS; payments of one group at a time, $CONNS connections; $PLACEMENT CPUs)"
