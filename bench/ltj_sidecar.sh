#!/usr/bin/env bash
# Triple-index sidecar benchmark: builds the release module out of the source tree and runs
# bench/ltj_sidecar.py, its databases kept under $BENCH_DATA (default /tmp/torvel-bench).
#   bench/ltj_sidecar.sh [--runs N] [--only 100k/1M]
set -euo pipefail
cd "$(dirname "$0")/.."
data=${BENCH_DATA:-/tmp/torvel-bench}
mkdir -p "$data/ltj_sidecar"
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench -j4 --target torvel_py >/dev/null
/usr/bin/python3 bench/ltj_sidecar.py build-bench/python "$data/ltj_sidecar" "$@"
