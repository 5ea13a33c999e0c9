#!/usr/bin/env bash
# Filtered NEAREST benchmark: builds the release module out of the source tree, makes (once) a
# database of N Item nodes (k spread over 0..99) each with an R edge to one of 100 Cat nodes,
# with the vector sidecar of bench/vector.sh attached as attribute emb, and prints per road
# (post, pre, interleave, memo) the median / minimum per-query time of NEAREST 10 under
#   MATCH (n:Item) WHERE n.k < X ...                       (X 50, 10, 1)
#   MATCH (n:Item)-[:R]->(c:Cat) WHERE c.k < X ...
# with recall@10 against the exact top-10 of the same rows.
#   bench/nearest_filtered.sh [Q [RUNS]]     (default 10 queries, 3 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
q=${1:-10}
runs=${2:-3}
out=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$out"
if [ ! -f "$out/vectors-100000-128.vec" ]; then
  bash bench/vector.sh 100000 128 1 >/dev/null
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_PYTHON=ON >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_py >/dev/null
/usr/bin/python3 bench/nearest_filtered.py build-bench/python "$out/vectors-100000-128.vec" "$out/nearest" "$q" "$runs"
