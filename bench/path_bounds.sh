#!/usr/bin/env bash
# Pruned path searches: builds the release module out of the source tree and runs
# bench/path_bounds.py against small graphs made once into $BENCH_DATA (default /tmp/torvel-bench).
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}/path_bounds
mkdir -p "$data"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_PYTHON=ON >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target torvel_py >/dev/null
/usr/bin/python3 bench/path_bounds.py build-bench/python "$data" "$@"
