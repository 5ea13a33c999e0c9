#!/usr/bin/env bash
# Query benchmark: builds the release module out of the source tree and runs bench/queries.py
# against graphs generated and imported once into $BENCH_DATA (default /tmp/torvel-bench).
#   bench/queries.sh [SCAN_NODES]     (default 1000000)
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}/queries
mkdir -p "$data"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_PYTHON=ON >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_py >/dev/null
/usr/bin/python3 bench/queries.py build-bench/python "$data" --scan-nodes "${1:-1000000}"
