#!/usr/bin/env bash
# Any-direction index benchmark: builds the release module out of the source tree and runs
# bench/anydir.py on the uniform 100k-node / 1M-edge graph, generated and imported once into
# $BENCH_DATA (default /tmp/torvel-bench); then bench_ltj_sidecar on that database, which
# prints in one process the sidecar's load and the any-direction index built and merged.
#   bench/anydir.sh [--runs N] [--csv DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}/anydir
mkdir -p "$data"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-3}" --target torvel_engine torvel_py >/dev/null
libs=$(pkg-config --cflags --libs absl_flat_hash_map absl_flat_hash_set absl_btree absl_hash icu-uc icu-i18n)
g++ -std=c++23 -O2 -ffp-contract=off -Isrc bench/bench_ltj_sidecar.cpp build-bench/libtorvel_engine.a $libs \
  -o build-bench/bench_ltj_sidecar
/usr/bin/python3 bench/anydir.py build-bench/python "$data" "$@"
for db in "$data"/*.gdb; do
  for repr in compact array; do build-bench/bench_ltj_sidecar "$db" "$repr" 5; done
done
