#!/usr/bin/env bash
# Data-modification benchmark: builds the release module out of the source tree and runs
# bench/dm.py with the generated graphs kept in $BENCH_DATA (default /tmp/torvel-bench).
#   GEN_GRAPH=.../gen_graph.py bench/dm.sh
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}/queries
mkdir -p "$data"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_PYTHON=ON >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_py >/dev/null
/usr/bin/python3 bench/dm.py build-bench/python "$data"
