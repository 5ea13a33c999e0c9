#!/usr/bin/env bash
# Generic grouping benchmark: builds the release module out of the source tree and runs
# bench/grouping.py on a graph given (default: $BENCH_GRAPH).
#   bench/grouping.sh [GRAPH.gdb] [--module OTHER_BUILD/python ...] [NAME=VALUE ...]
# Extra --module directories (e.g. another tree's build/python) run back to back with this one.
set -euo pipefail
cd "$(dirname "$0")/.."
graph=${1:-${BENCH_GRAPH:?give a graph with Person nodes and Knows edges (age, city, score, id)}}
shift || true
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_PYTHON=ON >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target torvel_py >/dev/null
/usr/bin/python3 bench/grouping.py "$graph" --module build-bench/python "$@"
