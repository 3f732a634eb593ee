#!/usr/bin/env bash
# Builds the service and runs it on a local MariaDB with the demo tenant.
# Installs what it needs; the database lives in .local/run/db and keeps its
# data between runs (delete .local/run to start afresh). Stop with Ctrl-C.
# VORLA_PORT sets the port (default 8080).
#
#   scripts/run.sh --seed DBNAME   only (re)creates database DBNAME from
#                                  db/schema.sql and db/demo.sql, on the
#                                  server VORLA_DB_SOCKET names, as the run
#                                  does (the README walk's test uses it)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

# The demo database: the schema, then the demo tenant, in a session of the
# zone the demo configuration reads times in (so a NOW() in a seed row is the
# local time the service reads back).
seed() {
  VORLA_DB_TZ=$(sed -n 's/^TimeZone *= *"\(.*\)".*/\1/p' scripts/demo-config.toml | head -n 1) \
    db_load "$1" db/schema.sql db/demo.sql
}

if [ "${1:-}" = "--seed" ]; then
  [ -n "${2:-}" ] || { echo "usage: $0 --seed DBNAME" >&2; exit 2; }
  [ -n "${VORLA_DB_SOCKET:-}" ] || { echo "$0 --seed: VORLA_DB_SOCKET is not set" >&2; exit 2; }
  . scripts/db.sh
  seed "$2"
  exit 0
fi

bash scripts/deps.sh
. scripts/db.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vorlaapi

PORT=${VORLA_PORT:-8080}
RUN=$ROOT/.local/run
mkdir -p "$RUN"
trap db_stop EXIT
db_start "$RUN/db"
if ! mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot -e "USE vorla" 2>/dev/null; then
  seed vorla
fi

sed -e "s|@SOCKET@|$VORLA_DB_SOCKET|" -e "s|@PORT@|$PORT|" scripts/demo-config.toml >"$RUN/config.toml"

# Once the service answers, say where and as whom to try it. The service runs
# in the foreground, so Ctrl-C reaches it; this waits beside it.
(
  for _ in $(seq 1 300); do
    if curl -fsS -o /dev/null "http://localhost:$PORT/health-check" 2>/dev/null; then
      cat >&2 <<EOF

VorlaAPI is up at http://localhost:$PORT/ (demo data only: never for real customers)
  try:  curl -u demo:demo-password 'localhost:$PORT/customers/get-customer?portal=demo&account=ACC-1001'
  more: the "Try it" section of README.md; Ctrl-C stops the service and its database

EOF
      exit 0
    fi
    sleep 0.2
  done
  echo "VorlaAPI did not answer on :$PORT within 60 seconds" >&2
) &
notice=$!

set +e
./build/vorlaapi -config "$RUN/config.toml"
code=$?
kill "$notice" 2>/dev/null
wait "$notice" 2>/dev/null
exit $code
