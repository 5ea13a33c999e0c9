#!/usr/bin/env bash
# Triple-index benchmark: builds the release library out of the source tree, generates the
# deterministic graphs (shared/bench/gen_graph.py N M [--skew]) once under $BENCH_DATA (default
# /tmp/torvel-bench), imports each into a database, and prints for both representations the
# build time, the bytes per tuple and the nanoseconds per leap at each trie level, one fresh
# process per measurement.
#   bench/ltj_index.sh [GEN_GRAPH_PY] [SIZES...]   sizes as N:M, default 100000:1000000
set -euo pipefail
cd "$(dirname "$0")/.."
gen=${1:-../shared/bench/gen_graph.py}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(100000:1000000)
out=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$out"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DTORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target torvel_engine >/dev/null
libs=$(pkg-config --cflags --libs absl_flat_hash_map absl_flat_hash_set absl_btree absl_hash icu-uc icu-i18n)
for prog in bench_ltj_index bench_csv_to_db; do
  g++ -std=c++23 -O2 -ffp-contract=off -Isrc bench/$prog.cpp build-bench/libtorvel_engine.a $libs \
    -o build-bench/$prog
done
for size in "${sizes[@]}"; do
  n=${size%%:*}
  m=${size##*:}
  for skew in "" "--skew"; do
    tag="${n}_${m}${skew:+_skew}"
    db="$out/ltj_$tag.gdb"
    if [ ! -f "$db" ]; then
      [ -d "$out/csv_$tag" ] || python3 "$gen" "$n" "$m" $skew --out "$out" >/dev/null
      build-bench/bench_csv_to_db "$out/csv_$tag" "$db"
    fi
    echo "== $tag"
    for repr in array compact; do
      build-bench/bench_ltj_index "$db" "$repr" 3
    done
  done
done
