#!/usr/bin/env bash
# Builds the service and runs the whole test suite twice: a normal build, then
# one with AddressSanitizer and UndefinedBehaviorSanitizer. Installs what it
# needs, starts its own MariaDB in a scratch directory and stops it on exit.
#   scripts/test.sh            both builds
#   scripts/test.sh --fast     the normal build only
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/deps.sh
. scripts/db.sh

JOBS=${VORLA_JOBS:-$(nproc)}  # VORLA_JOBS: fewer parallel jobs on a small machine
SCRATCH=${VORLA_SCRATCH:-$ROOT/.local/test}
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
trap db_stop EXIT
db_start "$SCRATCH/db"

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest -j "$JOBS" --output-on-failure --timeout 300)
}

echo "== tests (normal build) =="
run_suite build
if [ "${1:-}" != "--fast" ]; then
  echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer) =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan -DVORLA_SANITIZE=ON
fi
