#!/usr/bin/env bash
# GET /health-check on the service beside nginx serving the same envelope
# bytes as a static file, both driven by wrk over loopback at 64 and 256
# connections in one run. Prints requests/s, p50/p99 latency, the service's
# peak RSS, and the ratio service/nginx. Info-level logging goes to a file.
#   bench/health-check/run.sh [seconds per run, default 10]
# BUILD_DIR (default build) and JOBS (default 4) choose where and how widely
# the service is compiled.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
DUR=${1:-10}

bash scripts/deps.sh --bench
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "${JOBS:-4}" --target vorlaapi >/dev/null

WORK=$ROOT/.local/bench-health
rm -rf "$WORK"; mkdir -p "$WORK/www"
. bench/lib.sh
stop_nginx() { [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true; }
BENCH_CLEANUP_EXTRA=stop_nginx
bench_start_db
db_load vorla db/schema.sql

SVC_PORT=18181
NGX_PORT=18182
bench_demo_config vorla "$SVC_PORT"
VORLA_LOG_FILE=$WORK/service.log bench_start_service "$WORK/config.toml" "$WORK/service.err" "$SVC_PORT"

# nginx serves the same envelope with the same six headers (its own
# Connection: keep-alive is the sixth; it adds Server, Date, Last-Modified and
# Accept-Ranges of its own, no ETag).
BODY='{"error":0,"data":{"alive":true,"server_time":"2026-12-17T19:38:49.71571936Z"}}'
printf '%s' "$BODY" >"$WORK/www/health-check"
cat >"$WORK/nginx.conf" <<NGX
worker_processes auto;
pid $WORK/nginx.pid;
error_log $WORK/nginx.err;
events { worker_connections 4096; }
http {
  access_log off;
  server_tokens off;
  etag off;
  client_body_temp_path $WORK/tmp; proxy_temp_path $WORK/tmp; fastcgi_temp_path $WORK/tmp;
  uwsgi_temp_path $WORK/tmp; scgi_temp_path $WORK/tmp;
  server {
    listen 127.0.0.1:$NGX_PORT;
    root $WORK/www;
    location = /health-check {
      default_type "application/json; charset=utf-8";
      add_header X-Vorla-Media-Type vorla.1.0.0;
      add_header Cache-Control "max-age=0, private, must-revalidate";
      add_header X-Content-Type-Options nosniff;
      add_header Status "200 OK";
    }
  }
}
NGX
mkdir -p "$WORK/tmp"
nginx -c "$WORK/nginx.conf"

for i in $(seq 1 200); do
  curl -sf "http://127.0.0.1:$NGX_PORT/health-check" >/dev/null && break
  sleep 0.05
done

THREADS=8
run_wrk() { # port conns -> "rps p50ms p99ms"
  CONNS=$2 bench_wrk "$WORK/wrk-$1.txt" "$DUR" "http://127.0.0.1:$1/health-check"
  echo "$WRK_RPS $WRK_P50 $WRK_P99"
}

printf '%-6s %-8s %12s %10s %10s\n' conns target req/s p50 p99
for c in 64 256; do
  read -r s_rps s_p50 s_p99 < <(run_wrk $SVC_PORT $c)
  read -r n_rps n_p50 n_p99 < <(run_wrk $NGX_PORT $c)
  printf '%-6s %-8s %12s %10s %10s\n' $c service "$s_rps" "$s_p50" "$s_p99"
  printf '%-6s %-8s %12s %10s %10s\n' $c nginx "$n_rps" "$n_p50" "$n_p99"
  awk -v a="$s_rps" -v b="$n_rps" -v c="$c" 'BEGIN { printf "%-6s ratio service/nginx: %.2f\n", c, a/b }'
done
echo "service peak RSS: $(awk '/VmHWM/ {print $2, $3}' /proc/$SVC_PID/status)"
echo "service log lines written: $(wc -l <"$WORK/service.log")"
