#!/usr/bin/env bash
# Vector search benchmark: builds the release library and bench_vector, writes a sidecar of
# N low-rank float32 vectors of dimension D with an HNSW block once (kept as
# $BENCH_DATA/vectors-N-D.vec, default directory /tmp/torvel-bench; building the graph takes
# a minute or two), and prints per-query time of brute force and of the HNSW cursor at several
# ef leads with recall@10, over Q queries.
#   bench/vector.sh [N [D [Q]]]     (default 100000 128 200)
set -euo pipefail
cd "$(dirname "$0")/.."
n=${1:-100000}
d=${2:-128}
q=${3:-200}
out=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$out"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DTORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_engine >/dev/null
g++ -std=c++23 -O2 -ffp-contract=off -Isrc bench/bench_vector.cpp build-bench/libtorvel_engine.a \
  $(pkg-config --cflags --libs absl_flat_hash_map absl_flat_hash_set absl_btree absl_hash icu-uc icu-i18n) \
  -o build-bench/bench_vector
build-bench/bench_vector "$n" "$d" "$q" "$out/vectors-$n-$d.vec"
