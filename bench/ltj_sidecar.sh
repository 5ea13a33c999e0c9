#!/usr/bin/env bash
# Triple-index sidecar benchmark: builds the release library and module out of the source tree,
# then prints, per database, what loading the sidecar costs against building the index
# (bench_ltj_sidecar), and the user's view through the module (bench/ltj_sidecar.py: open and
# first triangle count with and without the sidecar in fresh processes, and the refresh after
# ~1,000 inserted edges). Databases are kept under $BENCH_DATA (default /tmp/torvel-bench).
#   bench/ltj_sidecar.sh [--runs N] [--only 100k/1M]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}/ltj_sidecar
mkdir -p "$data"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_engine torvel_py >/dev/null
libs=$(pkg-config --cflags --libs absl_flat_hash_map absl_flat_hash_set absl_btree absl_hash icu-uc icu-i18n)
g++ -std=c++23 -O2 -ffp-contract=off -Isrc bench/bench_ltj_sidecar.cpp build-bench/libtorvel_engine.a $libs \
  -o build-bench/bench_ltj_sidecar
/usr/bin/python3 bench/ltj_sidecar.py build-bench/python "$data" "$@"
for db in "$data"/*.gdb; do
  for repr in compact array; do build-bench/bench_ltj_sidecar "$db" "$repr" 3; done
done
