#!/usr/bin/env bash
# sqlmap (Debian's package) against every route of the service that takes
# parameters, on a local instance with the demo tenant.
#
#   bench/sqlmap/run.sh [LEVEL] [RISK] [TECHNIQUES] [JOBS]
#
# Defaults: level 1, risk 1, techniques BEUST (boolean, error, union,
# stacked, time-based; time-based waits 2 s), 6 routes at once. The routes
# and the parameters each handler reads come from the code (targets.py: the
# route table and the handlers' parameter names), so a new route is scanned
# without a change here. Requests carry the system token (acting in every
# portal, every permission), query parameters get demo values, a JSON body
# carries the keys its decoder reads (a route whose keys are not found gets
# a body of the common keys). Prints one line per route and exits 1 when
# sqlmap reports an injection point; its logs stay in .local/bench/sqlmap/.
# Builds vorlaapi (Release) in build-bench/ (VORLA_BENCH_BUILD), or runs
# VORLA_BENCH_BINARY.
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
LEVEL=${1:-1}
RISK=${2:-1}
TECH=${3:-BEUST}
JOBS=${4:-6}
WORK=$ROOT/.local/bench/sqlmap
DB=vorla_bench_sqlmap

command -v sqlmap >/dev/null || {
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get install -y -qq --no-install-recommends sqlmap >/dev/null
}
. bench/lib.sh
bench_binary 8 vorlaapi
bench_start_db
VORLA_LOG_FILE="$WORK/service.log" bench_demo_service "$DB"
TOKEN=$SYSTOKEN

rm -rf "$WORK/out" && mkdir -p "$WORK/out"
python3 bench/sqlmap/targets.py "$ROOT" >"$WORK/targets.jsonl"
# One sqlmap command line per route with parameters.
python3 - "$WORK" "$PORT" <<'PY' >"$WORK/jobs.txt"
import json, shlex, sys
work, port = sys.argv[1], sys.argv[2]
demo = {"portal": "demo", "serialnumber": "STS-0001", "serial_number": "STS-0001", "account": "ACC-1001",
        "locid": "LOC-1", "loc_id": "LOC-1", "login": "demo", "user": "demo", "tariff": "RES",
        "transaction_id": "1", "id": "1", "table": "customers", "template": "notice", "email": "a@b.test",
        "phoneNumber": "8765551234", "date": "2024-01-01", "from": "2024-01-01T00:00:00Z",
        "to": "2024-02-01T00:00:00Z", "end_date": "2024-01-02T00:00:00Z", "start_date": "2024-01-01T00:00:00Z"}
common = ["portal", "serial_number", "account", "loc_id", "tariff", "login"]
for line in open(f"{work}/targets.jsonl"):
    r = json.loads(line)
    methods = r["methods"] or ["GET"]
    q, b = r["query"], r["body"]
    writes = [m for m in methods if m in ("POST", "PUT", "DELETE")]
    if writes and not b:
        b = common
    if not q and not b:
        print("#", r["path"], "no parameters")
        continue
    path = r["path"] + ("x" if r["path"].endswith("/") else "")
    url = f"http://127.0.0.1:{port}{path}"
    if q:
        url += "?" + "&".join(f"{k}={demo.get(k, '1')}" for k in q)
    name = r["path"].strip("/").replace("/", "_") or "root"
    args = ["--url", url]
    if writes:
        args += ["--method", writes[0], "--data", json.dumps({k: demo.get(k, "1") for k in b})]
    print(json.dumps({"name": name, "path": r["path"], "args": args, "params": q + b}))
PY
grep '^#' "$WORK/jobs.txt" | sed 's/^# /skipped (/; s/$/)/' || true

scan() {
  local job=$1
  local name args
  name=$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["name"])' "$job")
  mapfile -t args < <(python3 -c 'import json,sys; [print(a) for a in json.loads(sys.argv[1])["args"]]' "$job")
  timeout 900 sqlmap --batch --disable-coloring --level="$LEVEL" --risk="$RISK" --technique="$TECH" --time-sec=2 \
    --threads=2 --dbms=MySQL --headers="Authorization: token system:$TOKEN" --flush-session \
    --output-dir="$WORK/out/$name" "${args[@]}" >"$WORK/out/$name.log" 2>&1 || true
  if grep -q "identified the following injection point" "$WORK/out/$name.log"; then
    echo "FOUND  $name"
  else
    echo "clean  $name ($(grep -c "testing '" "$WORK/out/$name.log" || true) tests)"
  fi
}
export -f scan
export WORK LEVEL RISK TECH TOKEN
start=$(date +%s)
grep -v '^#' "$WORK/jobs.txt" | tr '\n' '\0' | xargs -0 -P "$JOBS" -I{} bash -c 'scan "$1"' _ {} | tee "$WORK/summary.txt"
echo "== $(grep -vc '^#' "$WORK/jobs.txt") routes scanned in $(( $(date +%s) - start )) s (level $LEVEL, risk $RISK, techniques $TECH)"
if grep -q '^FOUND' "$WORK/summary.txt"; then
  echo "sqlmap reports injection points; see $WORK/out/<route>.log" >&2
  exit 1
fi
