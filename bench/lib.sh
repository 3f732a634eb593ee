# Set-up shared by the benchmark scripts (sourced, from the top of the tree):
# the Release build with the bench tools, a scratch MariaDB, and the service
# started on a free port. The caller sets BUILD and WORK first.

SVC_PID=
BENCH_WRAP=()  # a command the service runs under (for example taskset), set by the caller
BENCH_CLEANUP_EXTRA=:  # more to stop at exit (a command), set by the caller
ON_CLIENT=()   # the prefix of wrk and the native clients (bench_place)
HZ=$(getconf CLK_TCK)

# bench_need TOOL: stops unless TOOL is installed.
bench_need() {
  command -v "$1" >/dev/null || { echo "$1 is not installed (scripts/deps.sh --bench)" >&2; exit 1; }
}

# bench_token: a random token, 32 hex digits.
bench_token() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }

# bench_sql ARG...: the mariadb client on database DB, rows without column names.
bench_sql() { mariadb --no-defaults --socket="$VORLA_DB_SOCKET" -uroot -N "$DB" "$@"; }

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

# bench_place [DB_PID]: where the processes of a run go (VORLA_BENCH_PLACEMENT).
# "split" (the default) pins MariaDB (its connection threads inherit the mask)
# to the first half of the CPUs and sets ON_CLIENT to the taskset prefix for
# the other half, where wrk, the service and the native client run; "shared"
# lets every process use every CPU. Sets PLACEMENT, ON_CLIENT, CLIENT_NCPU
# and BENCH_WRAP (the service's prefix for bench_start_service). DB_PID is
# bench_start_db's MariaDB unless given.
bench_place() {
  DB_PID=${1:-$(cat "$WORK/db/mysqld.pid")}
  local db_pid=$DB_PID ncpu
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

# bench_demo_config DB [PORT]: the demo configuration on database DB, in
# $WORK/config.toml, listening on loopback PORT (VORLA_BENCH_PORT or a free
# one; PORT is set); SYSTOKEN is its system token.
bench_demo_config() {
  PORT=${2:-${VORLA_BENCH_PORT:-$(bench_free_port)}}
  sed -e "s|@SOCKET@|$VORLA_DB_SOCKET|" -e "s|@PORT@|$PORT|" -e "s|^Name = \"vorla\"|Name = \"$1\"|" \
    -e 's|^Port = ":\([0-9]*\)"|Port = "127.0.0.1:\1"|' scripts/demo-config.toml >"$WORK/config.toml"
  SYSTOKEN=$(awk -F'"' '/^SystemUserToken/ {print $2}' "$WORK/config.toml")
}

# bench_demo_service DB: the demo tenant loaded into database DB and the
# service started on it on a free loopback port (PORT, SVC_PID, SYSTOKEN; the
# configuration in $WORK/config.toml, standard error in $WORK/service.err).
bench_demo_service() {
  db_load "$1" db/schema.sql db/demo.sql
  bench_demo_config "$1"
  bench_start_service "$WORK/config.toml" "$WORK/service.err" "$PORT"
}

# bench_values N ROW: the rows of a multi-row INSERT for i = 1 ... N, one a
# line, each ROW with every "@W" (W a digit) replaced by i in W digits,
# zero-padded ("'A@5'" gives 'A00001'); commas between, a semicolon at the end.
bench_values() {
  awk -v n="$1" -v f="$2" 'BEGIN {
    for (i = 1; i <= n; i++) {
      l = f
      while (match(l, /@[0-9]/)) l = substr(l, 1, RSTART - 1) sprintf("%0" substr(l, RSTART + 1, 1) "d", i) substr(l, RSTART + 2)
      print l (i < n ? "," : ";")
    }
  }'
}

# bench_user [VENDORLIMIT]: the schema loaded into database DB with portal
# bench's user benchuser (CSR, level 2, active, password "bench-password",
# the vendor limit given, else 0.00) holding a new API token: TOKEN, and AUTH
# its Authorization header; SYSTOKEN a new system token for bench_config.
bench_user() {
  TOKEN=$(bench_token)
  SYSTOKEN=$(bench_token)
  AUTH="Authorization: token benchuser:$TOKEN"
  db_load "$DB" db/schema.sql
  bench_sql <<SQL
INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active, vendorlimit)
  VALUES ('bench', 'benchuser', SHA1('bench-password'), '$TOKEN', 'Bench User', 'CSR', 2, 1, ${1:-0.00});
SQL
}

# bench_post_csv FILE TARGET: posts FILE as text/csv to the service's TARGET
# (a path and query) with the system token: REPLY is the reply's body, T0 and
# T1 the times (bench_now) before and after.
bench_post_csv() {
  T0=$(bench_now)
  REPLY=$(curl -s -H "Authorization: token system:$SYSTOKEN" -H "Content-Type: text/csv" --data-binary @"$1" \
    "http://127.0.0.1:$PORT$2")
  T1=$(bench_now)
}

# bench_now: the time, in seconds with nanoseconds.
bench_now() { date +%s.%N; }

# bench_rate N T0 T1: N per second between bench_now's T0 and T1, one decimal.
bench_rate() { awk -v n="$1" -v a="$2" -v b="$3" 'BEGIN { printf "%.1f", n / (b - a) }'; }

# bench_ratio A B [DIGITS]: A / B with DIGITS (2) decimals.
bench_ratio() { awk -v s="$1" -v c="$2" -v d="${3:-2}" 'BEGIN { printf "%.*f", d, s / c }'; }

# bench_cpu_ticks [PID]: a process's CPU time (user + system, in clock ticks
# of HZ), the service's by default.
bench_cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$SVC_PID}/stat"; }

# bench_per_request TICKS N: CPU microseconds a request, one decimal.
bench_per_request() { awk -v t="$1" -v hz="$HZ" -v n="$2" 'BEGIN { printf "%.1f", t / hz * 1e6 / n }'; }

# bench_steal_ticks: the machine's CPU time so far and the part of it stolen
# by the hypervisor (clock ticks, all CPUs): on a shared guest, steal in one
# half of a round and not the other moves that round's ratio.
bench_steal_ticks() { awk '$1 == "cpu" { t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9 }' /proc/stat; }

# bench_steal_since T S: the stolen share (%) of the CPU time since
# bench_steal_ticks gave T S.
bench_steal_since() {
  local t s
  read -r t s < <(bench_steal_ticks)
  awk -v t=$((t - $1)) -v s=$((s - $2)) 'BEGIN { printf "%.0f", (t > 0 ? 100 * s / t : 0) }'
}

# bench_to_us LATENCY: wrk's latency ("812.00us", "1.20ms", "2.00s") in microseconds.
bench_to_us() {
  awk -v v="$1" 'BEGIN { n = v + 0; if (v ~ /us$/) print n; else if (v ~ /ms$/) print n * 1000; else print n * 1e6 }'
}

# bench_wrk_threads: wrk's threads (THREADS), a quarter of the client's CPUs
# (bench_place), at least one.
bench_wrk_threads() {
  THREADS=$((CLIENT_NCPU / 4))
  [ "$THREADS" -ge 1 ] || THREADS=1
}

# bench_warm SECONDS WRK_ARG...: wrk for SECONDS on the client's CPUs with
# THREADS threads and CONNS connections, its report dropped: a warm-up that
# fills the connection pool and the statement caches.
bench_warm() {
  local secs=$1
  shift
  "${ON_CLIENT[@]}" wrk -t"$THREADS" -c"$CONNS" -d"${secs}s" "$@" >/dev/null
}

# bench_wrk OUT SECONDS WRK_ARG...: wrk for SECONDS on the client's CPUs with
# THREADS threads and CONNS connections, its report (latencies included) in
# OUT; stops the script when a reply was not 2xx. Sets WRK_RPS (requests a
# second), WRK_REQUESTS and WRK_P50, WRK_P90, WRK_P99 (as wrk writes them).
bench_wrk() {
  local out=$1 secs=$2
  shift 2
  "${ON_CLIENT[@]}" wrk -t"$THREADS" -c"$CONNS" -d"${secs}s" --latency "$@" >"$out"
  if grep -q "Non-2xx" "$out"; then cat "$out" >&2; echo "some requests were not answered 200" >&2; exit 1; fi
  WRK_RPS=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  WRK_REQUESTS=$(awk '/requests in/ {print $1}' "$out")
  WRK_P50=$(awk '$1 == "50%" {print $2}' "$out")
  WRK_P90=$(awk '$1 == "90%" {print $2}' "$out")
  WRK_P99=$(awk '$1 == "99%" {print $2}' "$out")
}

# bench_round R FIRST SECOND: the two halves of round R back to back, so that
# both see the same machine (on a shared host the load moves within a
# minute): odd rounds run FIRST first, even rounds SECOND, so neither side
# always gets the quieter half.
bench_round() {
  if [ $(($1 % 2)) -eq 1 ]; then "$2"; "$3"; else "$3"; "$2"; fi
}

# bench_median_row FILE FIELD: the line of FILE whose FIELD is the median
# (of an even count, the upper middle one).
bench_median_row() { sort -n -k"$2" "$1" | awk '{ r[NR] = $0 } END { print r[int((NR + 1) / 2)] }'; }

# bench_native BIN ARG...: a native client of the ceiling build
# (CEILING_DIR, else BUILD), bench/BIN, on the client's CPUs, given the
# socket and database DB first.
bench_native() {
  local bin=$1
  shift
  "${ON_CLIENT[@]}" "${CEILING_DIR:-$BUILD}/bench/$bin" "$VORLA_DB_SOCKET" "$DB" "$@"
}

# The statements one request costs, from the server's general log:
# bench_general_log FILE starts the log (a prepared statement's values show
# only when the log was on as it was prepared), bench_mark TEXT writes a
# marker query into it, bench_general_log_off ends it, and bench_statements
# LOG MARKER OUT writes the statements after the marker in the form the
# statement ceiling (bench/receipt/receipt_ceiling) reads.
bench_general_log() {
  rm -f "$1"
  bench_sql -e "SET GLOBAL general_log_file = '$1', general_log = 1" >/dev/null
}
bench_mark() { bench_sql -e "SELECT '$1'" >/dev/null; }
bench_general_log_off() { bench_sql -e "SET GLOBAL general_log = 0" >/dev/null; }
bench_statements() { python3 bench/receipt/statements.py "$1" "$2" >"$3"; }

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
