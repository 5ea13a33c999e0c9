#!/usr/bin/env bash
# Installs what is missing, builds the module, and runs the demo in examples/. The build's own
# output goes to build/demo-build.log, shown only when the build fails.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
mkdir -p build
log="$PWD/build/demo-build.log"
echo "building the module in Release (build/python/torvel.abi3.so; progress in build/demo-build.log)"
start=$SECONDS
if ! bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_UNITY=ON >"$log" 2>&1; then
  cat "$log"
  echo "the build failed; its output is above and in build/demo-build.log" >&2
  exit 1
fi
echo "built in $((SECONDS - start)) s; running examples/demo.py"
echo
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/demo.py
