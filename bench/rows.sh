#!/usr/bin/env bash
# The row machinery without the engine (sorting, top-k, DISTINCT, grouping): builds the release
# library, compiles bench_rows against it and prints ns per row.   bench/rows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DTORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_engine >/dev/null
g++ -std=c++23 -O2 -ffp-contract=off -Isrc bench/bench_rows.cpp build-bench/libtorvel_engine.a \
  $(pkg-config --cflags --libs absl_flat_hash_map absl_flat_hash_set absl_btree absl_hash icu-uc icu-i18n) \
  -o build-bench/bench_rows
build-bench/bench_rows
