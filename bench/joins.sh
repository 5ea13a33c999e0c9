#!/usr/bin/env bash
# Multi-way join benchmark: builds the release module out of the source tree and runs
# bench/joins.py on a generated social graph kept in $BENCH_DATA (default /tmp/torvel-bench).
#   GEN_GRAPH=path/to/gen_graph.py bench/joins.sh [--persons N] [--knows M] [--limit S] [--only SHAPE]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$data/joins"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target torvel_py >/dev/null
/usr/bin/python3 bench/joins.py build-bench/python "$data/joins" "$@"
