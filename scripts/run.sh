#!/usr/bin/env bash
# Builds the service and runs it on a local MariaDB with the demo tenant.
# Installs what it needs; the database lives in .local/run/db and keeps its
# data between runs (delete .local/run to start afresh). Stop with Ctrl-C, or
# SIGINT, SIGTERM or SIGHUP to this script's pid: the service stops first
# (gracefully), then its MariaDB, and the script ends once both are gone.
#
#   VORLA_PORT=N     the port (default 8080); one already taken is refused
#                    before anything starts
#   VORLA_BINARY=F   run the built binary F: no package install, no build
#   VORLA_RUN_DIR=D  keep the database and the configuration in D instead
#                    of .local/run (the script's own test uses these two)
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

PORT=${VORLA_PORT:-8080}
RUN=${VORLA_RUN_DIR:-$ROOT/.local/run}

# The socket inodes of the TCP listeners on port $1 (this network namespace,
# every user, IPv4 and IPv6).
listeners() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v port=":$hex" '$4 == "0A" && substr($2, length($2) - 4) == port { print $10 }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null || true
}

# Whether process $1 holds a listening socket of port $2: an answer on the
# port then comes from it (nothing else can listen there beside it).
holds_port() {
  local ino fd
  for ino in $(listeners "$2"); do
    for fd in /proc/"$1"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "socket:[$ino]" ] && return 0
    done
  done
  return 1
}

# Whether process $1 exists and has not ended (one that has ended but is not
# waited for yet is a zombie, state Z).
running() {
  local st
  st=$(sed -n 's/^.*) \(.\).*/\1/p' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$st" ] && [ "$st" != Z ] && [ "$st" != X ]
}

refuse_taken_port() {
  if [ -n "$(listeners "$PORT")" ]; then
    cat >&2 <<EOF
run.sh: port $PORT is already in use by another program (a VorlaAPI left running,
        for one); nothing was started. Stop that program (\`ss -ltnp 'sport = :$PORT'\`
        names it) or choose another port: VORLA_PORT=8081 scripts/run.sh
EOF
    exit 1
  fi
}

refuse_taken_port
if [ -n "${VORLA_BINARY:-}" ]; then
  BINARY=$VORLA_BINARY
else
  bash scripts/deps.sh
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$(nproc)" --target vorlaapi
  BINARY=$ROOT/build/vorlaapi
fi
. scripts/db.sh

# Stopping, whatever ends the script (a signal, a failure, the service's own
# end): the service first, with SIGTERM (its graceful stop), then MariaDB;
# each is waited for, so the script ends only once both are gone.
svc=""
notice=""
stopping=""
stop_all() {
  [ -z "$stopping" ] || return 0
  stopping=1
  trap '' INT TERM HUP  # a second Ctrl-C does not cut the stop short
  if [ -n "$notice" ]; then kill "$notice" 2>/dev/null || true; wait "$notice" 2>/dev/null || true; fi
  if [ -n "$svc" ] && kill -0 "$svc" 2>/dev/null; then
    kill -TERM "$svc" 2>/dev/null || true
    # Its graceful stop takes 5 seconds at most; one that hangs is killed
    # after 20, as the systemd unit does.
    local _
    for _ in $(seq 1 100); do
      running "$svc" || break
      sleep 0.2
    done
    kill -KILL "$svc" 2>/dev/null || true
    wait "$svc" 2>/dev/null || true
  fi
  db_stop
}
on_signal() {
  stop_all
  trap - EXIT
  exit $((128 + $1))
}
trap stop_all EXIT
trap 'on_signal 2' INT
trap 'on_signal 15' TERM
trap 'on_signal 1' HUP

mkdir -p "$RUN"
refuse_taken_port  # again: the build may have taken a while
db_start "$RUN/db"
if ! mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot -e "USE vorla" 2>/dev/null; then
  seed vorla
fi

sed -e "s|@SOCKET@|$VORLA_DB_SOCKET|" -e "s|@PORT@|$PORT|" scripts/demo-config.toml >"$RUN/config.toml"

# The service runs in the background and the script waits for it, so that a
# signal to the script reaches its trap at once (bash runs traps only between
# commands, and `wait` is one it breaks off).
"$BINARY" -config "$RUN/config.toml" &
svc=$!

# Once the service itself answers, say where and as whom to try it.
(
  for _ in $(seq 1 300); do
    kill -0 "$svc" 2>/dev/null || exit 0
    if holds_port "$svc" "$PORT" &&
      curl -fsS -o /dev/null "http://localhost:$PORT/health-check" 2>/dev/null; then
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

code=0
wait "$svc" || code=$?
svc=""
stop_all
trap - EXIT
exit "$code"
