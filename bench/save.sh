#!/usr/bin/env bash
# Whole-graph save benchmark: builds the release library, compiles bench_save against it and
# prints the save's time, bytes written and peak memory for a synthetic social graph.
#   bench/save.sh [NODES [EDGES [RUNS]]]     (default 1000000 nodes, 5000000 edges, best of 3)
# The database is written under $BENCH_DATA (default /tmp/torvel-bench) and removed again.
set -euo pipefail
cd "$(dirname "$0")/.."
nodes=${1:-1000000}
edges=${2:-5000000}
out=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$out"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DTORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-bench -j4 --target torvel_engine >/dev/null
g++ -std=c++23 -O2 -ffp-contract=off -Isrc bench/bench_save.cpp build-bench/libtorvel_engine.a \
  $(pkg-config --cflags --libs absl_flat_hash_map absl_flat_hash_set absl_btree absl_hash icu-uc icu-i18n) \
  -o build-bench/bench_save
build-bench/bench_save "$nodes" "$edges" "$out" "${3:-3}"
