#!/usr/bin/env bash
# Prints how long the parser takes to refuse hostile nesting (100 000 "(" and the like) and to
# read long chains and deep retries: the depth tests' own timings from the normal build.
#   bash bench/parse_nesting.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
cmake -S . -B "$dir" -G Ninja >/dev/null
cmake --build "$dir" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_tests >/dev/null
"$dir/torvel_tests" --gtest_filter='GrammarDepth.*' | grep -E '^\[ +OK \]|FAILED'
