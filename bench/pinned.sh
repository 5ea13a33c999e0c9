#!/usr/bin/env bash
# Pinned-road benchmark (ordered index scan, EXISTS/VALUE pinned runs, OPTIONAL pushdown):
# builds the release module out of the source tree and runs bench/pinned.py against the
# 100k/1M graph, generated and imported once into $BENCH_DATA (default /tmp/torvel-bench).
#   bench/pinned.sh [--db GRAPH.gdb]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}/queries
mkdir -p "$data"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_py >/dev/null
/usr/bin/python3 bench/pinned.py build-bench/python "$data" "$@"
