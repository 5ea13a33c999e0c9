#!/usr/bin/env bash
# Triejoin benchmark: builds the release module out of the source tree and runs
# bench/triejoin.py on the uniform and the skewed 100k-node / 1M-edge graphs, generated and
# imported once into $BENCH_DATA (default /tmp/torvel-bench), or taken as imported already.
#   GEN_GRAPH=path/to/gen_graph.py bench/triejoin.sh [--quick] [--uniform-db PATH] [--skew-db PATH]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$data/triejoin"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_py >/dev/null
/usr/bin/python3 bench/triejoin.py build-bench/python "$data/triejoin" "$@"
