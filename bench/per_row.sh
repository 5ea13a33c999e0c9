#!/usr/bin/env bash
# Per-row query benchmark: builds the release module out of the source tree and runs
# bench/per_row.py on graphs generated and imported once into $BENCH_DATA (default
# /tmp/torvel-bench/per_row).
#   bench/per_row.sh [--big] [--rows] [--module OTHER_BUILD/python ...]
# Extra --module directories (e.g. another tree's build/python) run back to back with this one.
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}/per_row
mkdir -p "$data"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_PYTHON=ON >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target torvel_py >/dev/null
/usr/bin/python3 bench/per_row.py "$data" --module build-bench/python "$@"
