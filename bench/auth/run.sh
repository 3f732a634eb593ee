#!/usr/bin/env bash
# Token authentication under load: GET /auth-test with "token login:token"
# through the service, driven by wrk, beside its ceiling: the same statements
# (credential search, user load, portal load) issued straight to MariaDB by a
# native client at the same concurrency, measured in the same run.
#   bench/auth/run.sh [SECONDS] [CONNECTIONS]
# Builds in build-bench/ (VORLA_BENCH_BUILD), keeps its database and logs in
# .local/bench/auth/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
SECS=${1:-10}
CONNS=${2:-64}
BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
WORK=$ROOT/.local/bench/auth
DB=vorla_bench_auth

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/deps.sh)" >&2; exit 1; }

echo "== building (Release) in $BUILD" >&2
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVORLA_BENCH=ON -DVORLA_TESTS_REGEX='^$' >/dev/null
JOBS=$(nproc); [ "$JOBS" -le 8 ] || JOBS=8
cmake --build "$BUILD" -j "$JOBS" --target vorlaapi auth_ceiling >/dev/null

. scripts/db.sh
mkdir -p "$WORK"
SVC_PID=
cleanup() {
  if [ -n "$SVC_PID" ] && kill -0 "$SVC_PID" 2>/dev/null; then
    kill -INT "$SVC_PID" 2>/dev/null || true
    wait "$SVC_PID" 2>/dev/null || true
  fi
  db_stop
}
trap cleanup EXIT
db_start "$WORK/db"

# One portal and one active user with an API token.
TOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
SYSTOKEN=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
db_load "$DB" db/schema.sql
mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot "$DB" <<SQL
INSERT INTO portals (portal, portalname, mnytext, mnysymbol, theme, vcname, stsmode)
  VALUES ('bench', 'Bench', 'JMD', '\$', 'default', 'Bench', 'STS');
INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active, vendorlimit)
  VALUES ('bench', 'benchuser', SHA1('bench-password'), '$TOKEN', 'Bench User', 'CSR', 2, 1, 100.00);
SQL

PORT=${VORLA_BENCH_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}
cat >"$WORK/config.toml" <<TOML
Environment = "local"
Port = "127.0.0.1:$PORT"
Debug = false
SystemUserToken = "$SYSTOKEN"
FifoPrefix = "vorla-bench"

[Database.master]
Name = "$DB"
Host = "$VORLA_DB_SOCKET"
User = "root"
Passwd = ""
Port = 0
Driver = "mysql"
TimeZone = "UTC"
TOML
# VORLA_BENCH_IO_THREADS sets the service's I/O threads (default: one per core).
if [ -n "${VORLA_BENCH_IO_THREADS:-}" ]; then
  printf '\n[Service]\nIOThreads = %d\n' "$VORLA_BENCH_IO_THREADS" >>"$WORK/config.toml"
fi

"$BUILD/vorlaapi" -config "$WORK/config.toml" 2>"$WORK/service.log" &
SVC_PID=$!
for _ in $(seq 1 300); do
  if curl -fs "http://127.0.0.1:$PORT/health-check" >/dev/null 2>&1; then break; fi
  kill -0 "$SVC_PID" 2>/dev/null || { echo "service exited; see $WORK/service.log" >&2; tail -20 "$WORK/service.log" >&2; exit 1; }
  sleep 0.1
done
AUTH="Authorization: token benchuser:$TOKEN"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH" "http://127.0.0.1:$PORT/auth-test")
[ "$code" = 200 ] || { echo "GET /auth-test answered $code, not 200" >&2; exit 1; }

THREADS=$(( $(nproc) / 4 )); [ "$THREADS" -ge 1 ] || THREADS=1
echo "== service: wrk -t$THREADS -c$CONNS -d${SECS}s GET /auth-test (token form)" >&2
# A short warm-up fills the connection pool and the statement caches.
wrk -t"$THREADS" -c"$CONNS" -d2s -H "$AUTH" "http://127.0.0.1:$PORT/auth-test" >/dev/null
# The service's CPU time (user + system, in clock ticks) around the measured run.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$SVC_PID/stat"; }
CPU0=$(cpu_ticks)
wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" --latency -H "$AUTH" "http://127.0.0.1:$PORT/auth-test" | tee "$WORK/wrk.txt"
CPU1=$(cpu_ticks)
if grep -q "Non-2xx" "$WORK/wrk.txt"; then echo "some requests were not answered 200" >&2; exit 1; fi
SERVICE=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")

echo "== ceiling: $CONNS native connections, search + user + portal, ${SECS}s" >&2
"$BUILD/bench/auth/auth_ceiling" "$VORLA_DB_SOCKET" "$DB" benchuser "$CONNS" 2 >/dev/null
read -r CEILING CEILING_CPU_US < <("$BUILD/bench/auth/auth_ceiling" "$VORLA_DB_SOCKET" "$DB" benchuser "$CONNS" "$SECS")
REQUESTS=$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")
SERVICE_CPU_US=$(awk -v t=$((CPU1 - CPU0)) -v hz="$(getconf CLK_TCK)" -v n="$REQUESTS" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }')

echo
printf 'service  %10.1f requests/s  (GET /auth-test, token form, %d connections)\n' "$SERVICE" "$CONNS"
printf 'ceiling  %10.1f requests/s  (the same 3 statements, native client, %d connections)\n' "$CEILING" "$CONNS"
awk -v s="$SERVICE" -v c="$CEILING" 'BEGIN { printf "ratio    %10.2f  (service / ceiling)\n", s / c }'
# CPU per request does not depend on what else the machine runs, as the rates do.
printf 'CPU per request: service %s us, ceiling client %s us\n' "$SERVICE_CPU_US" "$CEILING_CPU_US"
