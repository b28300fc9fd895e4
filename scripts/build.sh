#!/usr/bin/env bash
# Installs what is missing and builds the whole tree into build/ (or $VQ_BUILD_DIR).
# Extra arguments go to CMake's configure step (for example -DVQ_SANITIZE=address).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/install-deps.sh"
build=${VQ_BUILD_DIR:-$top/build}
# Quiet when it works; everything it said when it does not.
log=$(mktemp "${TMPDIR:-/tmp}/vq-configure.XXXXXX")
trap 'rm -f "$log"' EXIT
if ! cmake -S "$top" -B "$build" -G Ninja "$@" > "$log" 2>&1; then
  cat "$log" >&2
  echo "build.sh: CMake's configure step failed (its output is above)" >&2
  exit 1
fi
cmake --build "$build" -j "$(nproc)"
