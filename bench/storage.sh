#!/usr/bin/env bash
# Open, import and save through the Python module, each measured in a fresh process (median of
# 5, time inside the process, peak RSS), on the graphs of gen_graph.py: 100k nodes / 1M edges
# and 1M / 5M. The release module is built outside the source tree ($BENCH_BUILD, default
# /tmp/torvel-bench/build-storage); graphs are generated once into $BENCH_DATA (default
# /tmp/torvel-bench/storage).
#   bench/storage.sh [--runs N] [--sizes 100000x1000000,1000000x5000000] [--only csv,json,open,save,inserts]
# The generator is $GEN_GRAPH, or shared/bench/gen_graph.py beside the repository.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
gen=${GEN_GRAPH:-}
if [ -z "$gen" ]; then
  for dir in "$repo/.." "$repo/../.."; do
    if [ -f "$dir/shared/bench/gen_graph.py" ]; then gen="$dir/shared/bench/gen_graph.py"; break; fi
  done
fi
[ -n "$gen" ] || { echo "set GEN_GRAPH to gen_graph.py" >&2; exit 1; }
build=${BENCH_BUILD:-/tmp/torvel-bench/build-storage}
data=${BENCH_DATA:-/tmp/torvel-bench/storage}
cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target torvel_py >/dev/null
PYTHONPATH="$build/python" /usr/bin/python3 "$repo/bench/storage_bench.py" --gen "$gen" --data "$data" "$@"
