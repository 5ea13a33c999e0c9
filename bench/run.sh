#!/usr/bin/env bash
# Import and save benchmark: generates the synthetic social graph once (kept in $BENCH_DATA,
# default /tmp/torvel-bench), builds bench_import and bench_save in the release tree and prints
# reader-only vs import times, then the whole-graph save of the imported graph (time, bytes,
# peak memory) and the read-back of what opening loads.   bench/run.sh [NODES [EDGES]]
set -euo pipefail
cd "$(dirname "$0")/.."
nodes=${1:-1000000}
edges=${2:-5000000}
data=${BENCH_DATA:-/tmp/torvel-bench}/social-$nodes-$edges
mkdir -p "$data"
if [ ! -f "$data/graph.json" ] || [ ! -f "$data/csv/spanner_import_config.json" ]; then
  echo "generating $nodes nodes, $edges edges into $data"
  python3 bench/gen_social.py --nodes "$nodes" --edges "$edges" --json "$data/graph.json" --csv "$data/csv"
fi
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF \
  -DTORVEL_BUILD_PYTHON=OFF >/dev/null
cmake --build build-bench -j "${CMAKE_BUILD_PARALLEL_LEVEL:-4}" --target bench_import bench_save >/dev/null
build-bench/bench_import --json "$data/graph.json" --csv "$data/csv"
build-bench/bench_save --json "$data/graph.json" --out "$data"
