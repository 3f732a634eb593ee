#!/usr/bin/env bash
# Builds the service and runs the whole test suite twice: a normal build, then
# one with AddressSanitizer and UndefinedBehaviorSanitizer. Installs what it
# needs, starts its own MariaDB in a scratch directory and stops it on exit.
#   scripts/test.sh            both builds, then the fuzz targets (scripts/fuzz.sh)
#   scripts/test.sh --fast     the normal build only
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)

bash scripts/deps.sh

# The includes of src/ point one way; layers.sh prints each line that does
# not, and fails the run before anything is built.
echo "== include layers =="
bash scripts/layers.sh

. scripts/db.sh

JOBS=${VORLA_JOBS:-$(nproc)}  # VORLA_JOBS: fewer parallel jobs on a small machine
SCRATCH=${VORLA_SCRATCH:-$ROOT/.local/test}
rm -rf "$SCRATCH"
mkdir -p "$SCRATCH"
trap db_stop EXIT
db_start "$SCRATCH/db"

# The suite needs line tables, not full debug information: -g1 keeps file and
# line in backtraces and sanitizer reports at a fraction of the compile time.
# The sanitizer build runs at -O1, which AddressSanitizer recommends; at -O2
# with full debug information it took four times the normal build's CPU.
# (scripts/run.sh and a plain cmake configure keep RelWithDebInfo's -O2 -g.)
run_suite() {
  local dir=$1 flags=$2; shift 2
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$flags -DNDEBUG" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  (cd "$dir" && ctest -j "$JOBS" --output-on-failure --timeout 300)
}

echo "== tests (normal build) =="
run_suite build "-O2 -g1"
if [ "${1:-}" != "--fast" ]; then
  echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer) =="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build-asan "-O1 -g1" -DVORLA_SANITIZE=ON
  echo "== fuzzing (each target for a bounded time) =="
  bash scripts/fuzz.sh --time "${VORLA_FUZZ_TIME:-15}"
fi
