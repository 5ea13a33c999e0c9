#!/usr/bin/env bash
# Builds the fuzz targets with clang 19 (libFuzzer, AddressSanitizer, UBSan) and runs one:
#   scripts/fuzz.sh TARGET SECONDS [--fail-alloc] [libFuzzer options...]
# TARGET is a file name under tests/fuzz/targets without ".cpp". With --fail-alloc the first two
# bytes of every input choose which allocation throws std::bad_alloc.
# The working corpus grows in build-fuzz/corpus/TARGET[-alloc], seeded from tests/fuzz/corpus;
# crashes land in build-fuzz/crashes (check a reproducer in under tests/fuzz/crashes/TARGET,
# named "alloc-..." when it needs --fail-alloc, to replay it in every test run).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -lt 2 ]; then
  echo "usage: scripts/fuzz.sh TARGET SECONDS [--fail-alloc] [libFuzzer options...]" >&2
  ls tests/fuzz/targets | sed 's/\.cpp$//' >&2
  exit 2
fi
target=$1 seconds=$2; shift 2
mode=""
if [ "${1:-}" = "--fail-alloc" ]; then mode="-alloc"; shift; fi
[ -f "tests/fuzz/targets/$target.cpp" ] || { echo "no target $target" >&2; exit 2; }

# clang 19 (clang 16 cannot use std::expected with this libstdc++) with its libFuzzer and
# sanitizer runtimes; CI does not fuzz and does not install them.
bash scripts/deps.sh clang-19 libclang-rt-19-dev
bash scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 \
  -DTORVEL_FUZZ=ON -DTORVEL_BUILD_TESTS=OFF -DTORVEL_BUILD_PYTHON=OFF

corpus="build-fuzz/corpus/$target$mode"
mkdir -p "$corpus" build-fuzz/crashes build-fuzz/tmp
if [ -d "tests/fuzz/corpus/$target" ]; then
  if [ -n "$mode" ]; then
    # The first two bytes of an input choose the failing allocation: each seed goes in whole
    # behind a few such choices, so that the run starts from inputs that parse.
    for f in "tests/fuzz/corpus/$target"/*; do
      for k in 8 64 512 4096; do
        out="$corpus/$(basename "$f")-at-$k"
        [ -e "$out" ] || { printf "\\x$(printf %02x $((k & 255)))\\x$(printf %02x $((k >> 8)))"; cat "$f"; } > "$out"
      done
    done
  else
    cp -n "tests/fuzz/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  fi
fi
dict=()
[ -f "tests/fuzz/dict/$target.dict" ] && dict=(-dict="tests/fuzz/dict/$target.dict")
env=(TORVEL_TEST_TMP="$PWD/build-fuzz/tmp")
[ -n "$mode" ] && env+=(TORVEL_FUZZ_FAIL_ALLOC=1)
env "${env[@]}" ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  "build-fuzz/fuzz_$target" "$corpus" "${dict[@]}" -max_total_time="$seconds" -timeout=20 \
  -rss_limit_mb=4096 -max_len=65536 -artifact_prefix="build-fuzz/crashes/$target$mode-" -print_final_stats=1 "$@"
