#!/usr/bin/env bash
# Body decoders against bodies of 8,000 and 80,000 keys they do not read; the
# second should take about ten times the first.
#   bench/json-decoders/run.sh [benchmark flags]
# Builds in build-bench/ (VORLA_BENCH_BUILD) with 3 jobs (VORLA_BENCH_JOBS).
set -euo pipefail
cd "$(dirname "$0")/../.."
ROOT=$(pwd)
BUILD=${VORLA_BENCH_BUILD:-$ROOT/build-bench}
. bench/lib.sh
bench_build 3 json_decoders_bench
"$BUILD/bench/json-decoders/json_decoders_bench" "$@"
