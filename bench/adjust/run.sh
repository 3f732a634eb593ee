#!/usr/bin/env bash
# Account adjustment throughput: a CSV body of funding records posted to POST
# /transactions/adjust (one transaction for the whole body: a transaction row
# and a currency journal row per record, each wallet rewritten from its
# journal), timed until the reply, beside its baseline: the same rows written
# by a native client in one transaction, measured in the same run; then the
# service's peak resident memory for the body beside its size.
#   bench/adjust/run.sh [RECORDS] [ACCOUNTS]
# Builds in build-bench/ (VORLA_BENCH_BUILD) with 3 jobs (VORLA_BENCH_JOBS,
# at most 8), keeps its database, file and logs in .local/bench/adjust/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
RECORDS=${1:-10000}
ACCOUNTS=${2:-100}
BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
WORK=$ROOT/.local/bench/adjust
DB=vorla_bench_adjust

. bench/lib.sh
bench_build 3 vorlaapi adjust_ceiling
bench_start_db

# The demo portal, its customers B00001 ... (no notices) with a currency-wallet
# meter each.
db_load "$DB" db/schema.sql
{
  echo "INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD');"
  echo "INSERT INTO customers (portal, account, contract, name) VALUES"
  bench_values "$ACCOUNTS" "('demo', 'B@5', 'CB@5', 'Bench')"
  echo "INSERT INTO meters (portal, account, locid, serialnumber, com, units, amiwallet) VALUES"
  bench_values "$ACCOUNTS" "('demo', 'B@5', 'LB@5', 'MB@5', 'MultiSpeak', 'kWh', 'currency')"
} | bench_sql

# RECORDS funding records, accounts in turn, amounts 0.01 to 9.99.
python3 - "$RECORDS" "$ACCOUNTS" >"$WORK/adjust.csv" <<'PY'
import sys
records, accounts = int(sys.argv[1]), int(sys.argv[2])
print("account,startdate,amount,paid,payplan")
for i in range(records):
    print(f"B{i % accounts + 1:05d},,{(i % 999 + 1) / 100:.2f},,")
PY

bench_demo_config "$DB"
rm -f "$WORK/service.log"
VORLA_LOG_FILE=$WORK/service.log bench_start_service "$WORK/config.toml" "$WORK/service.err" "$PORT"

echo "== service: POST /transactions/adjust, $RECORDS records of $ACCOUNTS accounts" >&2
RSS_BEFORE=$(awk '/^VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$SVC_PID/status")
bench_post_csv "$WORK/adjust.csv" "/transactions/adjust?portal=demo"
PEAK=$(awk '/^VmHWM/ {printf "%.1f", $2 / 1024}' "/proc/$SVC_PID/status")
BODY=$(stat -c %s "$WORK/adjust.csv")
echo "reply: ${REPLY:0:200}" >&2
case "$REPLY" in *'"error":0,'*) ;; *) echo "the body was not applied" >&2; exit 1 ;; esac
ROWS=$(bench_sql -e "SELECT COUNT(*) FROM walltrans")
[ "$ROWS" -eq "$RECORDS" ] || { echo "only $ROWS of $RECORDS journal rows" >&2; exit 1; }
SERVICE=$(bench_rate "$RECORDS" "$T0" "$T1")

echo "== baseline: the same rows, one transaction, native client" >&2
bench_sql -e "TRUNCATE transactions; TRUNCATE walltrans; TRUNCATE wallet"
BASELINE=$(bench_native adjust/adjust_ceiling "$WORK/adjust.csv")

echo
printf 'service   %10.1f records/s  (%d records of %d accounts, one transaction, reply included)\n' \
  "$SERVICE" "$RECORDS" "$ACCOUNTS"
printf 'baseline  %10.1f records/s  (the same rows, prepared INSERTs, native client)\n' "$BASELINE"
printf 'ratio     %10.2f  (service / baseline)\n' "$(bench_ratio "$SERVICE" "$BASELINE")"
awk -v b="$BODY" -v r="$RSS_BEFORE" -v p="$PEAK" 'BEGIN {
  printf "memory    body %.1f MB, service RSS before %.1f MB, peak %.1f MB, (peak - before) / body %.2f\n",
    b / 1048576, r, p, (p - r) / (b / 1048576) }'
