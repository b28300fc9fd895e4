#!/usr/bin/env bash
# fuzz-seeds.sh NAME [CORPUS]: makes the seeds of the libFuzzer target NAME (the program
# NAME.seeds beside its source, given a folder) in a folder of its own and checks that none
# is longer than the -max_len of NAME.options: libFuzzer cuts a longer input when it loads
# it, so the fuzzer would never see that seed whole. Copies them into CORPUS when given.
# Exits non-zero, naming each seed, when one is too long.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
name=$1 corpus=${2:-}
src=$(find "$top/play" "$top/VQNet" "$top/VQP2PLibrary" -path "*/fuzz/$name.cpp" -print -quit 2>/dev/null || true)
if [ -z "$src" ]; then
  echo "fuzz-seeds: no fuzz target $name" >&2
  exit 2
fi
base=${src%.cpp}
[ -x "$base.seeds" ] || exit 0
made=$(mktemp -d)
trap 'rm -rf "$made"' EXIT
"$base.seeds" "$made"
max=
[ -f "$base.options" ] && max=$(sed -n 's/^[[:space:]]*-max_len=\([0-9][0-9]*\)[[:space:]]*$/\1/p' "$base.options" | tail -n 1)
status=0
if [ -n "$max" ]; then
  for seed in "$made"/*; do
    [ -f "$seed" ] || continue
    size=$(stat -c %s "$seed")
    if [ "$size" -gt "$max" ]; then
      echo "fuzz-seeds: $name: $(basename "$seed") is $size bytes, longer than its -max_len=$max" >&2
      status=1
    fi
  done
fi
if [ -n "$corpus" ]; then
  mkdir -p "$corpus"
  cp -r -- "$made"/. "$corpus"/
fi
exit $status
