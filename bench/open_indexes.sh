#!/usr/bin/env bash
# Automatic secondary indexes at open: builds the release library, compiles
# bench_open_indexes against it, writes NODES Person nodes with three properties once (kept as
# $BENCH_DATA/people-NODES.gdb, default directory /tmp/torvel-bench), and prints the best open
# time with and without automatic indexes, their ratio, and the cost of indexed lookups.
#   bench/open_indexes.sh [NODES [RUNS]]     (default 1000000 nodes, 3 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
nodes=${1:-1000000}
runs=${2:-3}
out=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$out"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DTORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_engine >/dev/null
g++ -std=c++23 -O2 -ffp-contract=off -Isrc bench/bench_open_indexes.cpp build-bench/libtorvel_engine.a \
  $(pkg-config --cflags --libs absl_flat_hash_map absl_flat_hash_set absl_btree absl_hash icu-uc icu-i18n) \
  -o build-bench/bench_open_indexes
build-bench/bench_open_indexes "$nodes" "$out/people-$nodes.gdb" "$runs"
