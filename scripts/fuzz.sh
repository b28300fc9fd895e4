#!/usr/bin/env bash
# fuzz.sh NAME [SECONDS]: builds the libFuzzer target NAME with clang (address and
# undefined sanitizers) in build-fuzz/ and runs it for SECONDS (default 60) on a corpus
# kept in build-fuzz/corpus/NAME. Exits non-zero when the fuzzer finds a crash.
# Beside the fuzzer's source, NAME.seeds (a program given a folder) adds seeds made at run
# time (scripts/fuzz-seeds.sh, which refuses a seed longer than the target's -max_len), and
# NAME.options holds more libFuzzer flags (one a line).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=$1 seconds=${2:-60}
build=${VQ_FUZZ_BUILD_DIR:-$top/build-fuzz}
CC=clang CXX=clang++ cmake -S "$top" -B "$build" -G Ninja -DVQ_FUZZ=ON -DVQ_BUILD_APP=OFF \
  -DVQ_BUILD_BENCH=OFF -DVQ_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target "$name" --parallel "${VQ_FUZZ_JOBS:-4}" >/dev/null
mkdir -p "$build/corpus/$name"
"$top/scripts/fuzz-seeds.sh" "$name" "$build/corpus/$name"
src=$(find "$top/play" "$top/VQNet" "$top/VQP2PLibrary" -path "*/fuzz/$name.cpp" -print -quit 2>/dev/null || true)
extra=()
if [ -n "$src" ]; then
  base=${src%.cpp}
  [ -f "$base.options" ] && mapfile -t extra < <(grep -v '^[[:space:]]*$' "$base.options")
fi
cd "$build"
"$build/bin/$name" -max_total_time="$seconds" -rss_limit_mb=2048 -print_final_stats=1 "${extra[@]}" \
  "$build/corpus/$name"
