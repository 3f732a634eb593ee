#!/usr/bin/env bash
# Latency of /health-check, /auth-test and /units/list (Basic credentials of
# the demo operator) with no other client, then with thousands of idle
# keep-alive connections and clients stuck in their headers held open
# (idle.py). Bounded: two rounds of REQUESTS requests per route.
#   bench/hostile/idle.sh [N_IDLE] [N_SLOW] [REQUESTS]
# Builds vorlaapi (Release) in build-bench/ (VORLA_BENCH_BUILD), or runs
# VORLA_BENCH_BINARY; its database and logs go to .local/bench/idle/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
N_IDLE=${1:-4000}
N_SLOW=${2:-1000}
REQUESTS=${3:-2000}
WORK=$ROOT/.local/bench/idle
DB=vorla_bench_idle

. bench/lib.sh
bench_binary 3 vorlaapi
bench_start_db
# The service needs a descriptor per connection, and the database and pipes more.
ulimit -n "$(ulimit -Hn)"
VORLA_LOG_FILE=/dev/null bench_demo_service "$DB"
AUTH="Basic $(printf 'demo:demo-password' | base64)"
python3 bench/hostile/idle.py "$PORT" "$SVC_PID" "$AUTH" "$N_IDLE" "$N_SLOW" "$REQUESTS"
