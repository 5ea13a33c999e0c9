#!/usr/bin/env bash
# Installs what is missing, builds the module, and runs the demo in examples/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF
PYTHONPATH="$PWD/build/python" /usr/bin/python3 examples/demo.py
