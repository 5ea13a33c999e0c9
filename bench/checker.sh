#!/usr/bin/env bash
# Type checker scaling: builds the release library, compiles bench_checker against it and prints
# the time of one check_query over growing RETURN lists and deepening expressions.
#   bench/checker.sh
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DTORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_engine >/dev/null
g++ -std=c++23 -O2 -ffp-contract=off -Isrc bench/bench_checker.cpp build-bench/libtorvel_engine.a \
  $(pkg-config --cflags --libs absl_flat_hash_map absl_flat_hash_set absl_btree absl_hash icu-uc icu-i18n) \
  -o build-bench/bench_checker
build-bench/bench_checker
