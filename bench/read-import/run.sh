#!/usr/bin/env bash
# Read import throughput: a CSV file of reads posted to POST
# /meters/reads/insert, timed until every read is stored, beside its ceiling:
# the same reads inserted straight into meterreads in one transaction by a
# native client with one prepared INSERT, measured in the same run.
#   bench/read-import/run.sh [READS] [METERS]
# Builds in build-bench/ (VORLA_BENCH_BUILD) with 3 jobs (VORLA_BENCH_JOBS,
# at most 8), keeps its database, file and logs in .local/bench/read-import/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
READS=${1:-10000}
METERS=${2:-100}
BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
WORK=$ROOT/.local/bench/read-import
DB=vorla_bench_reads
[ $((READS % METERS)) -eq 0 ] || { echo "READS must be a multiple of METERS" >&2; exit 2; }

. bench/lib.sh
bench_build 3 vorlaapi read_import_ceiling
bench_start_db

# The demo portal and its meters BR00001 … with their links.
db_load "$DB" db/schema.sql
{
  echo "INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD');"
  echo "INSERT INTO meters (portal, account, locid, serialnumber, com, meterstate) VALUES"
  bench_values "$METERS" "('demo', 'A@5', 'L@5', 'BR@5', 'MultiSpeak', 'CONNECTED')"
} | bench_sql

# READS/METERS hourly reads per meter, meters interleaved, in time order,
# registers in kWh growing by 1.25 an hour.
python3 - "$READS" "$METERS" >"$WORK/reads.csv" <<'PY'
import sys, datetime
reads, meters = int(sys.argv[1]), int(sys.argv[2])
base = datetime.datetime(2024, 1, 1)
print("metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,"
      "sumforwardreactive,sumreversereactive,meterstate")
for h in range(reads // meters):
    t = (base + datetime.timedelta(hours=h)).strftime("%Y-%m-%dT%H:%M:00+00:00")
    for m in range(1, meters + 1):
        print(f"bench,BR{m:05d},,{t},1,{1000 + 1.25 * h + m},0,{0.5 * h},0,")
PY

bench_demo_config "$DB"
rm -f "$WORK/service.log"
VORLA_LOG_FILE=$WORK/service.log bench_start_service "$WORK/config.toml" "$WORK/service.err" "$PORT"

echo "== service: POST /meters/reads/insert, $READS reads of $METERS meters, until all are stored" >&2
bench_post_csv "$WORK/reads.csv" "/meters/reads/insert?portal=demo&source=bench&format=csv"
echo "reply: $REPLY" >&2
case "$REPLY" in *"\"parsed_reads\":$READS"*) ;; *) echo "the file was not taken" >&2; exit 1 ;; esac
STORED=0
for _ in $(seq 1 6000); do
  STORED=$(bench_sql -e "SELECT COUNT(*) FROM meterreads")
  [ "$STORED" -ge "$READS" ] && break
  if grep -q "an error occurred while processing meter read" "$WORK/service.log" 2>/dev/null; then
    echo "the import failed; see $WORK/service.log" >&2; exit 1
  fi
  sleep 0.05
done
T2=$(bench_now)
[ "$STORED" -ge "$READS" ] || { echo "only $STORED of $READS reads stored" >&2; exit 1; }
SERVICE=$(bench_rate "$READS" "$T0" "$T2")
REPLYMS=$(awk -v a="$T0" -v b="$T1" 'BEGIN { printf "%.0f", (b - a) * 1000 }')

echo "== ceiling: the same reads, one prepared INSERT each, one transaction, native client" >&2
bench_sql -e "TRUNCATE meterreads"
CEILING=$(bench_native read-import/read_import_ceiling "$WORK/reads.csv")

echo
printf 'service  %10.1f reads/s  (%d reads of %d meters, 202 after %d ms, stored in one transaction)\n' \
  "$SERVICE" "$READS" "$METERS" "$REPLYMS"
printf 'ceiling  %10.1f reads/s  (the same rows, one prepared INSERT each, native client)\n' "$CEILING"
printf 'ratio    %10.2f  (service / ceiling)\n' "$(bench_ratio "$SERVICE" "$CEILING")"
