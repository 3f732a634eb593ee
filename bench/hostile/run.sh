#!/usr/bin/env bash
# Resident memory and descriptors of the service under hostile clients on
# loopback: slow bodies, partial 60 MB bodies without credentials, and
# replies never read (see hostile.py), each held HOLD seconds and then
# dropped. Bounded: the given counts, about 3 × (HOLD + 25) seconds and
# N_UNREAD meter lists.
#   bench/hostile/run.sh [N_SLOW] [N_LARGE] [N_UNREAD] [HOLD] [METERS]
# Builds vorlaapi (Release) in build-bench/ (VORLA_BENCH_BUILD), or runs the
# binary named by VORLA_BENCH_BINARY, a file called vorlaapi (to measure
# another build, an older one among them, the same way). Keeps its database and logs in
# .local/bench/hostile/. METERS sets the size of the unread reply (the open
# meter list of portal demo; 150000 meters make about 7.5 MiB, more than the
# loopback socket buffers take).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
N_SLOW=${1:-500}
N_LARGE=${2:-30}
N_UNREAD=${3:-20}
HOLD=${4:-75}
METERS=${5:-150000}
WORK=$ROOT/.local/bench/hostile
DB=vorla_bench_hostile

. bench/lib.sh
bench_binary 3 vorlaapi
bench_start_db

db_load "$DB" db/schema.sql
{
  echo "INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD');"
  echo "INSERT INTO meters (portal, account, locid, serialnumber, com, meterstate) VALUES"
  bench_values "$METERS" "('demo', 'A@6', 'L@6', 'HM@6', 'MultiSpeak', 'CONNECTED')"
} | bench_sql

bench_demo_config "$DB"
# The meter list is logged whole with every reply: the log goes nowhere.
VORLA_LOG_FILE=/dev/null bench_start_service "$WORK/config.toml" "$WORK/service.err" "$PORT"
REPLY=$(curl -s "http://127.0.0.1:$PORT/meters/get-meters?portal=demo" | wc -c)
echo "== $BUILD/vorlaapi ($("$BUILD/vorlaapi" -version | head -1)); meter list reply $((REPLY / 1024)) KiB" >&2
python3 bench/hostile/hostile.py "$PORT" "$SVC_PID" "$N_SLOW" "$N_LARGE" "$N_UNREAD" "$HOLD"
