#!/usr/bin/env bash
# Large results as Python objects: builds the release module out of the source tree and runs
# bench/result_objects.py against a graph generated and imported once into $BENCH_DATA (default
# /tmp/torvel-bench).   bench/result_objects.sh [RUNS]     (default 3)
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}/queries
mkdir -p "$data"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_PYTHON=ON >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_py >/dev/null
/usr/bin/python3 bench/result_objects.py build-bench/python "$data" --runs "${1:-3}"
