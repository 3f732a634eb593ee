#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with ASan and UBSan and runs each for a
# bounded time, several at once, on its corpus (fuzz/corpus/<target>: the
# seeds, read only; what a run adds goes to build-fuzz/corpus/<target>).
# Exit status 1 when a target crashed, timed out or ran out of memory; the
# input that did it is kept in build-fuzz/artifacts/ and printed.
#
#   scripts/fuzz.sh [--time SECONDS] [--jobs N] [--build-only] [TARGET...]
#
# --time: seconds per target (default 20, or $VORLA_FUZZ_TIME); --jobs:
# targets run at once and build jobs (default: $VORLA_JOBS, else the core
# count); TARGET: a subset (csv, toml, auth_header, http_request,
# json_bodies, import_layouts). A single input is replayed with
#   build-fuzz/fuzz/fuzz_<target> FILE
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${VORLA_FUZZ_TIME:-20}"
jobs="${VORLA_JOBS:-$(nproc)}"
build_only=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --time) seconds="$2"; shift 2 ;;
    --time=*) seconds="${1#*=}"; shift ;;
    --jobs) jobs="$2"; shift 2 ;;
    --jobs=*) jobs="${1#*=}"; shift ;;
    --build-only) build_only=1; shift ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    -*) echo "unknown flag $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done
[ ${#targets[@]} -eq 0 ] && targets=(csv toml auth_header import_layouts json_bodies http_request)

# The engine comes from clang's runtime package; the code is built by g++.
bash scripts/deps.sh --fuzz

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# -O1 with line tables: the library compiles in about half the time of -O2 -g
# and the fuzzers still run fast; asserts stay on.
cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" \
  -DVORLA_FUZZ=ON -DVORLA_SANITIZE=ON -DVORLA_TESTS_REGEX='^$' \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" >/dev/null
cmake --build build-fuzz --target fuzz_all -j "$jobs"
[ "$build_only" = 1 ] && exit 0

max_len() {
  case "$1" in
    toml) echo 16384 ;;
    http_request|json_bodies) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

mkdir -p build-fuzz/corpus build-fuzz/artifacts build-fuzz/logs
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=0:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TZ=UTC

run_one() {
  local t="$1"
  mkdir -p "build-fuzz/corpus/$t"
  # A unit that takes over a minute is a hang (http_request waits 30 s for
  # the server to end a connection before it reports one).
  "build-fuzz/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=3072 \
    -max_len="$(max_len "$t")" -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" \
    "build-fuzz/corpus/$t" "fuzz/corpus/$t" >"build-fuzz/logs/$t.log" 2>&1
}

failed=()
pids=()
names=()
flush() {
  for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
      execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "build-fuzz/logs/${names[$i]}.log" | grep -o '[0-9]*$' || true)
      echo "fuzz ${names[$i]}: ok (${execs:-?} inputs in ${seconds}s)"
    else
      echo "fuzz ${names[$i]}: FAILED, see build-fuzz/logs/${names[$i]}.log" >&2
      grep -E "ERROR|SUMMARY|Test unit written" "build-fuzz/logs/${names[$i]}.log" | head -5 >&2 || true
      failed+=("${names[$i]}")
    fi
  done
  pids=()
  names=()
}
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  names+=("$t")
  [ ${#pids[@]} -ge "$jobs" ] && flush
done
flush

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
