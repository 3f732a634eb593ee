#!/usr/bin/env bash
# A throw-away MariaDB server in a scratch directory, reachable only on a unix
# socket. Source this file, then:
#   db_start DIR     start the server (data in DIR/data, socket DIR/mysqld.sock)
#   db_stop          stop it
# After db_start, VORLA_DB_SOCKET names the socket; user root needs no password
# over that socket.
set -euo pipefail

db_start() {
  local dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  export VORLA_DB_DIR=$dir
  export VORLA_DB_SOCKET=$dir/mysqld.sock
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --datadir="$dir/data" --auth-root-authentication-method=normal \
      "${user_opt[@]}" --skip-test-db >"$dir/install.log" 2>&1 || { cat "$dir/install.log" >&2; return 1; }
  fi
  # Its own temporary directory: a server's temporary tables never meet
  # another server's, nor whatever else cleans the machine's /tmp.
  mkdir -p "$dir/tmp"
  mariadbd --no-defaults --datadir="$dir/data" --socket="$VORLA_DB_SOCKET" --skip-networking --tmpdir="$dir/tmp" \
    --pid-file="$dir/mysqld.pid" --log-error="$dir/error.log" "${user_opt[@]}" \
    --innodb-buffer-pool-size=256M --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 \
    --max-connections=1000 --character-set-server=utf8mb4 --collation-server=utf8mb4_general_ci \
    --skip-log-bin --innodb-lock-wait-timeout=10 &
  export VORLA_DB_PID=$!
  local i
  for i in $(seq 1 300); do
    if mariadb-admin --no-defaults --socket="$VORLA_DB_SOCKET" -uroot ping >/dev/null 2>&1; then
      break
    fi
    if ! kill -0 "$VORLA_DB_PID" 2>/dev/null; then
      cat "$dir/error.log" >&2; return 1
    fi
    sleep 0.1
  done
  # Named time zones need the zone tables; load them once per data directory.
  if [ ! -f "$dir/data/.tz-loaded" ]; then
    mariadb-tzinfo-to-sql /usr/share/zoneinfo 2>/dev/null \
      | mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot mysql
    touch "$dir/data/.tz-loaded"
  fi
}

db_stop() {
  if [ -n "${VORLA_DB_PID:-}" ] && kill -0 "$VORLA_DB_PID" 2>/dev/null; then
    mariadb-admin --no-defaults --socket="$VORLA_DB_SOCKET" -uroot shutdown >/dev/null 2>&1 || kill "$VORLA_DB_PID" || true
    wait "$VORLA_DB_PID" 2>/dev/null || true
  fi
}

# db_load DBNAME FILE...   (re)create a database and load SQL files into it
# With VORLA_DB_TZ set (a zone name such as America/Jamaica), the files run in
# a session of that zone, so NOW() in seed rows is the local time that the
# service, configured with the same zone, reads back.
db_load() {
  local name=$1; shift
  mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot -e "DROP DATABASE IF EXISTS \`$name\`; CREATE DATABASE \`$name\` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  local init=()
  if [ -n "${VORLA_DB_TZ:-}" ]; then init=(--init-command="SET time_zone = '${VORLA_DB_TZ//\'/}'"); fi
  local f
  for f in "$@"; do
    mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot "${init[@]}" "$name" <"$f"
  done
}
