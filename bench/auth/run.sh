#!/usr/bin/env bash
# Token authentication under load: GET /auth-test with "token login:token"
# through the service, driven by wrk, beside its ceiling: the same statements
# (credential search, user load, portal load) issued straight to MariaDB by a
# native client at the same concurrency, measured in the same run.
#   bench/auth/run.sh [SECONDS] [CONNECTIONS]   (VORLA_BENCH_ROUNDS rounds, default 9, of SECONDS (6) a side)
# VORLA_BENCH_PLACEMENT: "split" (the default) runs MariaDB on the first half
# of the CPUs and everything else (wrk, the service, the native client) on the
# other half, as when the database has a host of its own; "shared" lets all
# of them share every CPU.
# VORLA_BENCH_PERF=1 profiles the service in the first round
# ($WORK/auth.perf.txt). Builds in build-bench/ (VORLA_BENCH_BUILD; VORLA_BENCH_JOBS jobs, at most 8), keeps its database and logs in
# .local/bench/auth/.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
SECS=${1:-6}
CONNS=${2:-64}
BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
WORK=$ROOT/.local/bench/auth
DB=vorla_bench_auth

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/deps.sh)" >&2; exit 1; }

. bench/lib.sh
bench_build "$(nproc)" vorlaapi auth_ceiling
bench_start_db

DB_PID=$(cat "$WORK/db/mysqld.pid")
bench_place "$DB_PID"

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

PORT=${VORLA_BENCH_PORT:-$(bench_free_port)}
bench_config "$WORK/config.toml"
# VORLA_BENCH_IO_THREADS sets the service's I/O threads (default: one per CPU it may use).
if [ -n "${VORLA_BENCH_IO_THREADS:-}" ]; then
  printf '\n[Service]\nIOThreads = %d\n' "$VORLA_BENCH_IO_THREADS" >>"$WORK/config.toml"
fi

bench_start_service "$WORK/config.toml" "$WORK/service.log" "$PORT"
AUTH="Authorization: token benchuser:$TOKEN"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH" "http://127.0.0.1:$PORT/auth-test")
[ "$code" = 200 ] || { echo "GET /auth-test answered $code, not 200" >&2; exit 1; }

THREADS=$(( CLIENT_NCPU / 4 )); [ "$THREADS" -ge 1 ] || THREADS=1
ROUNDS=${VORLA_BENCH_ROUNDS:-9}
# A short warm-up fills the connection pool and the statement caches.
"${ON_CLIENT[@]}" wrk -t"$THREADS" -c"$CONNS" -d2s -H "$AUTH" "http://127.0.0.1:$PORT/auth-test" >/dev/null
"${ON_CLIENT[@]}" "$BUILD/bench/auth/auth_ceiling" "$VORLA_DB_SOCKET" "$DB" benchuser "$CONNS" 2 >/dev/null
# A process's CPU time (user + system, in clock ticks), the service's by default.
cpu_ticks() { awk '{print $14 + $15}' "/proc/${1:-$SVC_PID}/stat"; }
HZ=$(getconf CLK_TCK)
# The machine's CPU time so far and the part of it stolen by the hypervisor
# (clock ticks, all CPUs): on a shared guest, steal in one half of a round and
# not the other moves that round's ratio.
steal_ticks() { awk '$1 == "cpu" { t = 0; for (i = 2; i <= 9; i++) t += $i; print t, $9 }' /proc/stat; }
# steal_since T S: the stolen share (%) of the CPU time since steal_ticks gave T S.
steal_since() {
  local t s
  read -r t s < <(steal_ticks)
  awk -v t=$((t - $1)) -v s=$((s - $2)) 'BEGIN { printf "%.0f", (t > 0 ? 100 * s / t : 0) }'
}

# Rounds of the service and the ceiling back to back, so that both see the
# same machine: on a shared host the load moves within a minute. Odd rounds
# run the service first, even rounds the ceiling, so neither side always gets
# the quieter half. Each pair gives a ratio; the median of the ratios is the
# figure.
run_service() {
  read -r T0 S0 < <(steal_ticks)
  CPU0=$(cpu_ticks); DB0=$(cpu_ticks "$DB_PID")
  [ "$r" != 1 ] || bench_profile auth $((SECS - 1))
  "${ON_CLIENT[@]}" wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" --latency -H "$AUTH" "http://127.0.0.1:$PORT/auth-test" >"$WORK/wrk.txt"
  [ "$r" != 1 ] || bench_profile_report auth
  CPU1=$(cpu_ticks); DB1=$(cpu_ticks "$DB_PID")
  SERVICE_STEAL=$(steal_since "$T0" "$S0")
  if grep -q "Non-2xx" "$WORK/wrk.txt"; then cat "$WORK/wrk.txt" >&2; echo "some requests were not answered 200" >&2; exit 1; fi
  SERVICE=$(awk '/^Requests\/sec:/ {print $2}' "$WORK/wrk.txt")
  REQUESTS=$(awk '/requests in/ {print $1}' "$WORK/wrk.txt")
  P50=$(awk '$1 == "50%" {print $2}' "$WORK/wrk.txt")
  P99=$(awk '$1 == "99%" {print $2}' "$WORK/wrk.txt")
}
run_ceiling() {
  read -r T2 S2 < <(steal_ticks)
  DB2=$(cpu_ticks "$DB_PID")
  read -r CEILING CEILING_CPU_US CEILING_N < <("${ON_CLIENT[@]}" "$BUILD/bench/auth/auth_ceiling" "$VORLA_DB_SOCKET" "$DB" benchuser "$CONNS" "$SECS")
  DB3=$(cpu_ticks "$DB_PID")
  CEILING_STEAL=$(steal_since "$T2" "$S2")
}
: >"$WORK/rounds.txt"
for r in $(seq 1 "$ROUNDS"); do
  echo "== round $r/$ROUNDS ($PLACEMENT CPUs): service (wrk -t$THREADS -c$CONNS -d${SECS}s) and ceiling ($CONNS native connections)" >&2
  if [ $((r % 2)) -eq 1 ]; then run_service; run_ceiling; else run_ceiling; run_service; fi
  awk -v s="$SERVICE" -v c="$CEILING" -v t=$((CPU1 - CPU0)) -v hz="$HZ" -v n="$REQUESTS" -v cc="$CEILING_CPU_US" \
      -v p50="$P50" -v p99="$P99" -v la="$(cut -d' ' -f1 /proc/loadavg)" \
      -v sd=$((DB1 - DB0)) -v cd=$((DB3 - DB2)) -v cn="$CEILING_N" -v ss="$SERVICE_STEAL" -v cs="$CEILING_STEAL" \
      'BEGIN { printf "%.1f %.1f %.3f %.1f %s %s %s %s %.1f %.1f %s %s\n", s, c, s / c, t / hz * 1e6 / n, cc, p50, p99, la,
               sd / hz * 1e6 / n, cd / hz * 1e6 / cn, ss, cs }' >>"$WORK/rounds.txt"
done

# CPU per request depends less on what else the machine runs than the rates do;
# "steal" is the share of the machine's CPU time the hypervisor took during
# the service's half and the ceiling's half of the round.
echo
printf '%-6s %12s %12s %6s %14s %14s %9s %9s %5s %14s %14s %7s\n' round service/s ceiling/s ratio "svc CPU/req" "ceil CPU/req" p50 p99 load \
  "db CPU/req" "(ceiling)" "steal"
awk '{ printf "%-6d %12.1f %12.1f %6.2f %11.1f us %11.1f us %9s %9s %5s %11.1f us %11.1f us %3s/%s%%\n", NR, $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12 }' \
  "$WORK/rounds.txt"
MEDIAN=$(sort -n -k3 "$WORK/rounds.txt" | awk '{ r[NR] = $3 } END { print r[int((NR + 1) / 2)] }')
echo
printf 'ratio (median of %d rounds): %.2f  (service GET /auth-test, token form / the same 3 statements from a native client; %d connections; %s CPUs)\n' "$ROUNDS" "$MEDIAN" "$CONNS" "$PLACEMENT"
