#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit tests under
# AddressSanitizer+UBSan, then the Python end-to-end tests against the release build of the
# module. Each source is compiled once per build, and the release build compiles no tests.
# CMAKE_BUILD_PARALLEL_LEVEL sets the compile jobs and CTEST_PARALLEL_LEVEL the unit tests run
# at once (each by default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
# In CI a compiler warning fails the build.
werror=()
if [ "${CI:-}" = true ]; then werror=(-DTORVEL_WERROR=ON); fi

bash scripts/build.sh build-asan -DTORVEL_SANITIZE=ON -DTORVEL_BUILD_PYTHON=OFF -DTORVEL_UNITY=ON "${werror[@]}"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"

bash scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTORVEL_BUILD_TESTS=OFF -DTORVEL_UNITY=ON "${werror[@]}"

# Debian's interpreter carries pytest; the python3 first on PATH may not.
# Until the module lands there is no tests/py (git keeps no empty directory).
[ -d tests/py ] || exit 0
status=0
# Nothing reads pytest's cache between runs of a fresh checkout: not written.
PYTHONPATH="$PWD/build/python" /usr/bin/python3 -m pytest -q -p no:cacheprovider tests/py || status=$?
# pytest's 5 means it collected nothing: not a failure while the suite is empty.
if [ "$status" -ne 0 ] && [ "$status" -ne 5 ]; then exit "$status"; fi
