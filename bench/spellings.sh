#!/usr/bin/env bash
# Spellings benchmark: builds the release module out of the source tree and runs
# bench/spellings.py on the graphs generated and imported once under $BENCH_DATA (default
# /work/bench-data; the imported files go to its spellings/ directory).
#   bench/spellings.sh [--sizes 100k/1M,1M/5M] [--runs 3] [--rounds 1] [--only NAME] [--peer bench/peer_figures.json]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/work/bench-data}
mkdir -p "$data/spellings"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_PYTHON=ON >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target torvel_py >/dev/null
/usr/bin/python3 bench/spellings.py --module build-bench/python --data "$data/spellings" --source "$data" "$@"
