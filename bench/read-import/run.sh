#!/usr/bin/env bash
# Read import throughput: a CSV file of reads posted to POST
# /meters/reads/insert, timed until every read is stored, beside its ceiling:
# the same reads inserted straight into meterreads in one transaction by a
# native client with one prepared INSERT, measured in the same run.
#   bench/read-import/run.sh [READS METERS]...
# Each READS METERS pair is one shape (READS a multiple of METERS); without
# arguments two: few meters with many reads (10,000 reads of 100 meters) and
# one read per meter (150,000 reads of 150,000 meters). Every meter has one
# good read stored before the file's. Each shape runs on a fresh service,
# which also reports its memory: RSS before the post, peak (VmHWM) and RSS
# once the import task has ended, against the body. The file is then posted
# once more, every read of it not newer than its meter's newest (all passed
# over), and timed the same way. The service's time runs
# from the post to its "meter reads imported" line (logged once the storing
# has committed), so the polling of the table does not count.
# Builds in build-bench/ (VORLA_BENCH_BUILD) with 3 jobs (VORLA_BENCH_JOBS,
# at most 8), keeps its database, files and logs in .local/bench/read-import/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
SHAPES=("$@")
[ ${#SHAPES[@]} -gt 0 ] || SHAPES=(10000 100 150000 150000)
[ $((${#SHAPES[@]} % 2)) -eq 0 ] || { echo "give READS METERS pairs" >&2; exit 2; }
BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
WORK=$ROOT/.local/bench/read-import
DB=vorla_bench_reads

. bench/lib.sh
bench_build 3 vorlaapi read_import_ceiling
bench_start_db

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
status_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$SVC_PID/status"; }
count_in_log() { grep -c "$1" "$WORK/service.log" 2>/dev/null || true; }

RESULTS=()
for ((s = 0; s < ${#SHAPES[@]}; s += 2)); do
  READS=${SHAPES[s]}
  METERS=${SHAPES[s + 1]}
  [ $((READS % METERS)) -eq 0 ] || { echo "READS must be a multiple of METERS" >&2; exit 2; }

  # The demo portal, its meters BR000001 … with their links, and one good
  # read of each meter before the file's.
  db_load "$DB" db/schema.sql
  {
    echo "INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD');"
    echo "INSERT INTO meters (portal, account, locid, serialnumber, com, meterstate) VALUES"
    bench_values "$METERS" "('demo', 'A@6', 'L@6', 'BR@6', 'MultiSpeak', 'CONNECTED')"
    echo "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, billingtimestamp,"
    echo "  sumforwardactive, toubucket1wh) SELECT portal, account, locid, serialnumber, serialnumber, 'seed',"
    echo "  '2023-12-31 00:00:00', 999000, 999000 FROM meters;"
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
        print(f"bench,BR{m:06d},,{t},1,{1000 + 1.25 * h + m / 1000},0,{0.5 * h},0,")
PY
  BODY=$(stat -c %s "$WORK/reads.csv")
  WANT=$((READS + METERS))

  bench_demo_config "$DB"
  rm -f "$WORK/service.log"
  VORLA_LOG_FILE=$WORK/service.log bench_start_service "$WORK/config.toml" "$WORK/service.err" "$PORT"
  BEFORE=$(status_kb VmRSS)

  echo "== service: POST /meters/reads/insert, $READS reads of $METERS meters, until all are stored" >&2
  bench_post_csv "$WORK/reads.csv" "/meters/reads/insert?portal=demo&source=bench&format=csv"
  echo "reply: $REPLY" >&2
  case "$REPLY" in *"\"parsed_reads\":$READS"*) ;; *) echo "the file was not taken" >&2; exit 1 ;; esac
  STORED=0
  for _ in $(seq 1 12000); do
    STORED=$(bench_sql -e "SELECT COUNT(*) FROM meterreads")
    [ "$STORED" -ge "$WANT" ] && break
    if [ "$(count_in_log "an error occurred while processing meter read")" -gt 0 ]; then
      echo "the import failed; see $WORK/service.log" >&2; exit 1
    fi
    sleep 0.05
  done
  [ "$STORED" -ge "$WANT" ] || { echo "only $((STORED - METERS)) of $READS reads stored" >&2; exit 1; }
  # The task ends with the meter states; then its memory is measured.
  for _ in $(seq 1 12000); do
    [ "$(count_in_log '"meter read import finished"')" -gt 0 ] && break
    sleep 0.05
  done
  T2=$(grep -o '"ts":[0-9.]*,"caller":"[^"]*","msg":"meter reads imported"' "$WORK/service.log" | head -1 |
    sed 's/^"ts":\([0-9.]*\),.*/\1/')
  SERVICE=$(bench_rate "$READS" "$T0" "$T2")
  REPLYMS=$(awk -v a="$T0" -v b="$T1" 'BEGIN { printf "%.0f", (b - a) * 1000 }')
  PEAK=$(status_kb VmHWM)
  AFTER=$(status_kb VmRSS)
  IMPORTED=$(grep -o '"meter reads imported".*' "$WORK/service.log" | head -1 | cut -c1-240)
  # The same file again: every read is at or before its meter's newest.
  bench_post_csv "$WORK/reads.csv" "/meters/reads/insert?portal=demo&source=bench&format=csv"
  for _ in $(seq 1 12000); do
    [ "$(count_in_log '"meter read import finished"')" -gt 1 ] && break
    sleep 0.05
  done
  T3=$(grep -o '"ts":[0-9.]*,"caller":"[^"]*","msg":"meter reads imported"' "$WORK/service.log" | sed -n 2p |
    sed 's/^"ts":\([0-9.]*\),.*/\1/')
  AGAIN=$(bench_rate "$READS" "$T0" "$T3")
  SKIPPED=$(grep -o '"skipped_not_newer":[0-9]*' "$WORK/service.log" | sed -n 2p)
  kill -INT "$SVC_PID"
  wait "$SVC_PID" 2>/dev/null || true
  SVC_PID=

  echo "== ceiling: the same reads, one prepared INSERT each, one transaction, native client" >&2
  bench_sql -e "DELETE FROM meterreads WHERE source <> 'seed'"
  CEILING=$(bench_native read-import/read_import_ceiling "$WORK/reads.csv")

  RESULTS+=("$(printf '%d reads of %d meters (body %s MB):\n' "$READS" "$METERS" "$(mb $((BODY / 1024)))"
    printf '  service  %10.1f reads/s  (202 after %d ms, stored in one transaction)\n' "$SERVICE" "$REPLYMS"
    printf '  ceiling  %10.1f reads/s  (the same rows, one prepared INSERT each, native client)\n' "$CEILING"
    printf '  ratio    %10.2f  (service / ceiling)\n' "$(bench_ratio "$SERVICE" "$CEILING")"
    printf '  memory   RSS before %s MB, peak %s MB, (peak - before) / body %s, after the task %s MB (%+.1f MB)\n' \
      "$(mb "$BEFORE")" "$(mb "$PEAK")" "$(bench_ratio $((PEAK - BEFORE)) $((BODY / 1024)))" "$(mb "$AFTER")" \
      "$(mb $((AFTER - BEFORE)))"
    printf '  log      %s\n' "$IMPORTED"
    printf '  again    %10.1f reads/s  (the same file posted again, %s)\n' "$AGAIN" "$SKIPPED")")
done

echo
printf '%s\n' "${RESULTS[@]}"
