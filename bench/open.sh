#!/usr/bin/env bash
# Opening benchmark: builds the release library, compiles bench_open against it, writes a
# synthetic social graph once (kept as $BENCH_DATA/open-NODES-EDGES.gdb, default directory
# /tmp/torvel-bench), and prints the open time, the memory of the loaded topology per node
# and per edge, and the cost of the hot reads.
#   bench/open.sh [NODES [EDGES]]     (default 1000000 nodes, 5000000 edges)
set -euo pipefail
cd "$(dirname "$0")/.."
nodes=${1:-1000000}
edges=${2:-5000000}
out=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$out"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DTORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_engine >/dev/null
g++ -std=c++23 -O2 -ffp-contract=off -Isrc bench/bench_open.cpp build-bench/libtorvel_engine.a \
  $(pkg-config --cflags --libs absl_flat_hash_map absl_flat_hash_set absl_btree absl_hash icu-uc icu-i18n) \
  -o build-bench/bench_open
build-bench/bench_open "$nodes" "$edges" "$out/open-$nodes-$edges.gdb"
