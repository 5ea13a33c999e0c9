#!/usr/bin/env bash
# NEAREST inside the triejoin against the post-filter: builds the release module out of the
# source tree, makes (once) the 100k x 128 sidecar of bench/vector.sh and a 100k-node / 1M-edge
# graph with gen_graph.py, and runs bench/nearest_injoin.py over them.
#   GEN_GRAPH=path/to/gen_graph.py bench/nearest_injoin.sh [--quick]
set -euo pipefail
cd "$(dirname "$0")/.."
out=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$out"
if [ ! -f "$out/vectors-100000-128.vec" ]; then
  bash bench/vector.sh 100000 128 1 >/dev/null
fi
csv="$out/csv/csv_100000_1000000"
if [ ! -d "$csv" ]; then
  /usr/bin/python3 "${GEN_GRAPH:?the graph generator gen_graph.py is needed: GEN_GRAPH=PATH}" 100000 1000000 \
    --out "$out/csv" >/dev/null
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_py >/dev/null
/usr/bin/python3 bench/nearest_injoin.py build-bench/python "$out/vectors-100000-128.vec" "$csv" \
  "$out/nearest_injoin" "$@"
