#!/usr/bin/env bash
# Storage benchmark: builds the release module out of the source tree (or takes the one in
# $TORVEL_MODULE_DIR), generates the 100k / 1M and 1M / 5M graphs once into $BENCH_DATA (default
# /tmp/torvel-bench) and prints import_csv, import_json, open + node_count and save(), each in a
# fresh process, median of 5, with peak memory.
#   bench/storage.sh [--sizes N:M,...] [--runs R] [--steps a,b,...]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}/storage
gen=${GEN_GRAPH:-$PWD/../shared/bench/gen_graph.py}
[ -f "$gen" ] || gen=/work/shared/bench/gen_graph.py
mkdir -p "$data"
module=${TORVEL_MODULE_DIR:-}
if [ -z "$module" ]; then
  cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF >/dev/null
  cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_py >/dev/null
  module=build-bench/python
fi
/usr/bin/python3 bench/storage.py "$module" "$data" --gen "$gen" "$@"
