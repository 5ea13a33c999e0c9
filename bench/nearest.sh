#!/usr/bin/env bash
# NEAREST benchmark: builds the release module out of the source tree, makes (once) a database
# of N Item nodes with the vector sidecar of bench/vector.sh attached as attribute emb, and
# prints the per-query time of
#   MATCH (n:Item) NEAREST 10 n.emb TO [...] AS d RETURN n.id, d
# through Connection.execute (compile and conversion included), the arm that answered, and
# recall@10 against brute force.
#   bench/nearest.sh [Q]     (default 500 queries; N 100000, D 128 as bench/vector.sh)
# The same runs again with the metric tag set to cosine (same vectors and graph).
set -euo pipefail
cd "$(dirname "$0")/.."
q=${1:-500}
out=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$out"
if [ ! -f "$out/vectors-100000-128.vec" ]; then
  bash bench/vector.sh 100000 128 1 >/dev/null
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_PYTHON=ON >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_py >/dev/null
/usr/bin/python3 bench/nearest.py build-bench/python "$out/vectors-100000-128.vec" "$out/nearest" "$q"
/usr/bin/python3 bench/nearest.py build-bench/python "$out/vectors-100000-128.vec" "$out/nearest" "$q" cosine
