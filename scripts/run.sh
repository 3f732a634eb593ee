#!/usr/bin/env bash
# Builds the service and runs it on a local MariaDB with the demo tenant.
# Installs what it needs; the database lives in .local/run/db and keeps its
# data between runs (delete .local/run to start afresh). Stop with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/deps.sh
. scripts/db.sh

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target vorlaapi

RUN=$ROOT/.local/run
mkdir -p "$RUN"
trap db_stop EXIT
db_start "$RUN/db"
if ! mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot -e "USE vorla" 2>/dev/null; then
  # Seed rows are written in the zone the demo configuration reads times in.
  VORLA_DB_TZ=$(sed -n 's/^TimeZone *= *"\(.*\)".*/\1/p' scripts/demo-config.toml | head -n 1) \
    db_load vorla db/schema.sql db/demo.sql
fi

sed -e "s|@SOCKET@|$VORLA_DB_SOCKET|" -e "s|@PORT@|${VORLA_PORT:-8080}|" scripts/demo-config.toml >"$RUN/config.toml"
echo "VorlaAPI listening on :${VORLA_PORT:-8080} (try: curl localhost:${VORLA_PORT:-8080}/health-check)" >&2
set +e
./build/vorlaapi -config "$RUN/config.toml"
code=$?
exit $code
