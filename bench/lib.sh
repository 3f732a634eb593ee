# Set-up shared by the benchmark scripts (sourced, from the top of the tree):
# the Release build with the bench tools, a scratch MariaDB, and the service
# started on a free port. The caller sets BUILD and WORK first.

SVC_PID=
BENCH_WRAP=()  # a command the service runs under (for example taskset), set by the caller
BENCH_CLEANUP_EXTRA=:  # more to stop at exit (a command), set by the caller

# bench_build JOBS TARGET...: builds the targets in $BUILD; VORLA_BENCH_JOBS
# overrides JOBS, at most 8.
bench_build() {
  local jobs=${VORLA_BENCH_JOBS:-$1}
  shift
  [ "$jobs" -le 8 ] || jobs=8
  echo "== building (Release) in $BUILD" >&2
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVORLA_BENCH=ON -DVORLA_TESTS_REGEX='^$' >/dev/null
  cmake --build "$BUILD" -j "$jobs" --target "$@" >/dev/null
}

bench_cleanup() {
  if [ -n "$SVC_PID" ] && kill -0 "$SVC_PID" 2>/dev/null; then
    kill -INT "$SVC_PID" 2>/dev/null || true
    wait "$SVC_PID" 2>/dev/null || true
  fi
  $BENCH_CLEANUP_EXTRA
  db_stop
}

# bench_start_db: MariaDB in $WORK/db (VORLA_DB_SOCKET set); it and the
# service stop when the script exits.
bench_start_db() {
  . scripts/db.sh
  mkdir -p "$WORK"
  trap bench_cleanup EXIT
  db_start "$WORK/db" >/dev/null
}

bench_free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# bench_start_service CONFIG ERRFILE PORT: runs the service with the
# configuration, its standard error to ERRFILE, and waits until its health
# check answers on PORT. Environment given on the call reaches the service.
bench_start_service() {
  "${BENCH_WRAP[@]}" "$BUILD/vorlaapi" -config "$1" 2>"$2" &
  SVC_PID=$!
  for _ in $(seq 1 300); do
    if curl -fs "http://127.0.0.1:$3/health-check" >/dev/null 2>&1; then return 0; fi
    kill -0 "$SVC_PID" 2>/dev/null || { echo "service exited; see $2" >&2; tail -20 "$2" >&2; exit 1; }
    sleep 0.1
  done
  echo "service did not answer on port $3; see $2" >&2
  exit 1
}

# bench_place DB_PID: where the processes of a run go (VORLA_BENCH_PLACEMENT).
# "split" (the default) pins MariaDB (its connection threads inherit the mask)
# to the first half of the CPUs and sets ON_CLIENT to the taskset prefix for
# the other half, where wrk, the service and the native client run; "shared"
# lets every process use every CPU. Sets PLACEMENT, ON_CLIENT, CLIENT_NCPU
# and BENCH_WRAP (the service's prefix for bench_start_service).
bench_place() {
  local db_pid=$1 ncpu
  ncpu=$(nproc)
  PLACEMENT=${VORLA_BENCH_PLACEMENT:-split}
  case "$PLACEMENT" in
    split)
      [ "$ncpu" -ge 2 ] || { echo "split placement needs 2 CPUs or more" >&2; exit 1; }
      taskset -a -p -c "0-$((ncpu / 2 - 1))" "$db_pid" >/dev/null
      ON_CLIENT=(taskset -c "$((ncpu / 2))-$((ncpu - 1))")
      CLIENT_NCPU=$((ncpu - ncpu / 2))
      ;;
    shared) ON_CLIENT=(); CLIENT_NCPU=$ncpu ;;
    *) echo "VORLA_BENCH_PLACEMENT is split or shared, not $PLACEMENT" >&2; exit 1 ;;
  esac
  BENCH_WRAP=("${ON_CLIENT[@]}")
}

# bench_binary JOBS TARGET...: BUILD is the directory of VORLA_BENCH_BINARY
# when that is set (measure another build), else the Release build made here.
bench_binary() {
  if [ -n "${VORLA_BENCH_BINARY:-}" ]; then
    BUILD=$(cd "$(dirname "$VORLA_BENCH_BINARY")" && pwd)
  else
    BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
    bench_build "$@"
  fi
}

# bench_config FILE [FIFO_PREFIX]: the service's configuration for a
# benchmark: loopback PORT, SYSTOKEN as the system token, database DB on the
# socket VORLA_DB_SOCKET in UTC, debug lines off. A script appends its own
# tables after it.
bench_config() {
  cat >"$1" <<TOML
Environment = "local"
Port = "127.0.0.1:$PORT"
Debug = false
SystemUserToken = "$SYSTOKEN"
FifoPrefix = "${2:-vorla-bench}"

[Database.master]
Name = "$DB"
Host = "$VORLA_DB_SOCKET"
User = "root"
Passwd = ""
Port = 0
Driver = "mysql"
TimeZone = "UTC"
TOML
}

# bench_service_binary: after bench_build, the service measured is the one
# of VORLA_BENCH_BINARY when that is set (BUILD becomes its directory); the
# ceiling built here stays CEILING_DIR.
bench_service_binary() {
  CEILING_DIR=$BUILD
  if [ -n "${VORLA_BENCH_BINARY:-}" ]; then BUILD=$(cd "$(dirname "$VORLA_BENCH_BINARY")" && pwd); fi
}

# bench_demo_service DB: the demo tenant loaded into database DB and the
# service started on it on a free loopback port (PORT, SVC_PID; the
# configuration in $WORK/config.toml, standard error in $WORK/service.err).
bench_demo_service() {
  db_load "$1" db/schema.sql db/demo.sql
  PORT=${VORLA_BENCH_PORT:-$(bench_free_port)}
  sed -e "s|@SOCKET@|$VORLA_DB_SOCKET|" -e "s|@PORT@|$PORT|" -e "s|^Name = \"vorla\"|Name = \"$1\"|" \
    -e 's|^Port = ":\([0-9]*\)"|Port = "127.0.0.1:\1"|' scripts/demo-config.toml >"$WORK/config.toml"
  bench_start_service "$WORK/config.toml" "$WORK/service.err" "$PORT"
}

# bench_profile NAME SECONDS: with VORLA_BENCH_PERF set, records the
# service's call graphs (perf record -g, Debian's linux-perf) for SECONDS in
# the background, into $WORK/NAME.perf.data; bench_profile_report NAME waits
# for it and writes the top items (self time, call chains folded by caller)
# to $WORK/NAME.perf.txt.
bench_profile() {
  [ -n "${VORLA_BENCH_PERF:-}" ] || return 0
  perf record -g -p "$SVC_PID" -o "$WORK/$1.perf.data" -- sleep "$2" >/dev/null 2>&1 &
  PERF_PID=$!
}
bench_profile_report() {
  [ -n "${VORLA_BENCH_PERF:-}" ] || return 0
  wait "$PERF_PID" 2>/dev/null || true
  perf report -i "$WORK/$1.perf.data" --stdio --no-children --sort dso,symbol -g none --percent-limit 0.7 \
    2>/dev/null | grep -v '^#' | grep -v '^$' | head -45 >"$WORK/$1.perf.txt"
  echo "== profile of the service: $WORK/$1.perf.txt" >&2
}
