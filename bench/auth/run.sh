#!/usr/bin/env bash
# Token authentication under load: GET /auth-test with "token login:token"
# through the service, driven by wrk, beside its ceiling: the same statement
# (the login's active rows with their portal) issued straight to MariaDB by a
# native client at the same concurrency, measured in the same run.
#   bench/auth/run.sh [SECONDS] [CONNECTIONS]   (VORLA_BENCH_ROUNDS rounds, default 9, of SECONDS (6) a side)
# VORLA_BENCH_PLACEMENT: "split" (the default) runs MariaDB on the first half
# of the CPUs and everything else (wrk, the service, the native client) on the
# other half, as when the database has a host of its own; "shared" lets all
# of them share every CPU.
# VORLA_BENCH_AUTH_CEILING: "joined" (the default), the service's one
# statement; "separate", the three statements an authentication cost before
# (credential search, user load, portal load).
# VORLA_BENCH_BINARY=path/to/vorlaapi measures another build's service.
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

. bench/lib.sh
bench_need wrk
bench_build "$(nproc)" vorlaapi auth_ceiling
bench_service_binary
bench_start_db

bench_place

# One portal and one active user with an API token.
bench_user 100.00
bench_sql <<SQL
INSERT INTO portals (portal, portalname, mnytext, mnysymbol, theme, vcname, stsmode)
  VALUES ('bench', 'Bench', 'JMD', '\$', 'default', 'Bench', 'STS');
SQL

PORT=${VORLA_BENCH_PORT:-$(bench_free_port)}
bench_config "$WORK/config.toml"
# VORLA_BENCH_IO_THREADS sets the service's I/O threads (default: one per CPU it may use).
if [ -n "${VORLA_BENCH_IO_THREADS:-}" ]; then
  printf '\n[Service]\nIOThreads = %d\n' "$VORLA_BENCH_IO_THREADS" >>"$WORK/config.toml"
fi

bench_start_service "$WORK/config.toml" "$WORK/service.log" "$PORT"
code=$(curl -s -o /dev/null -w '%{http_code}' -H "$AUTH" "http://127.0.0.1:$PORT/auth-test")
[ "$code" = 200 ] || { echo "GET /auth-test answered $code, not 200" >&2; exit 1; }

bench_wrk_threads
ROUNDS=${VORLA_BENCH_ROUNDS:-9}
bench_warm 2 -H "$AUTH" "http://127.0.0.1:$PORT/auth-test"
FORM=${VORLA_BENCH_AUTH_CEILING:-joined}
bench_native auth/auth_ceiling benchuser "$CONNS" 2 "$FORM" >/dev/null

# Rounds of the service and the ceiling back to back (bench_round); each pair
# gives a ratio; the median of the ratios is the figure. The steal share of
# each half is shown beside it.
run_service() {
  read -r T0 S0 < <(bench_steal_ticks)
  CPU0=$(bench_cpu_ticks); DB0=$(bench_cpu_ticks "$DB_PID")
  [ "$r" != 1 ] || bench_profile auth $((SECS - 1))
  bench_wrk "$WORK/wrk.txt" "$SECS" -H "$AUTH" "http://127.0.0.1:$PORT/auth-test"
  [ "$r" != 1 ] || bench_profile_report auth
  CPU1=$(bench_cpu_ticks); DB1=$(bench_cpu_ticks "$DB_PID")
  SERVICE_STEAL=$(bench_steal_since "$T0" "$S0")
  SERVICE=$WRK_RPS REQUESTS=$WRK_REQUESTS P50=$WRK_P50 P99=$WRK_P99
}
run_ceiling() {
  read -r T2 S2 < <(bench_steal_ticks)
  DB2=$(bench_cpu_ticks "$DB_PID")
  read -r CEILING CEILING_CPU_US CEILING_N < <(bench_native auth/auth_ceiling benchuser "$CONNS" "$SECS" "$FORM")
  DB3=$(bench_cpu_ticks "$DB_PID")
  CEILING_STEAL=$(bench_steal_since "$T2" "$S2")
}
: >"$WORK/rounds.txt"
for r in $(seq 1 "$ROUNDS"); do
  echo "== round $r/$ROUNDS ($PLACEMENT CPUs): service (wrk -t$THREADS -c$CONNS -d${SECS}s) and ceiling ($CONNS native connections)" >&2
  bench_round "$r" run_service run_ceiling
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
read -r _ _ MEDIAN _ < <(bench_median_row "$WORK/rounds.txt" 3)
echo
printf 'ratio (median of %d rounds): %.2f  (service GET /auth-test, token form / its statements (%s) from a native client; %d connections; %s CPUs)\n' "$ROUNDS" "$MEDIAN" "$FORM" "$CONNS" "$PLACEMENT"
