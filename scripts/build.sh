#!/usr/bin/env bash
# Installs what is missing and builds the whole tree into build/ (or $VQ_BUILD_DIR).
# Extra arguments go to CMake's configure step (for example -DVQ_SANITIZE=address).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/install-deps.sh"
build=${VQ_BUILD_DIR:-$top/build}
cmake -S "$top" -B "$build" -G Ninja "$@" >/dev/null
cmake --build "$build" -j "$(nproc)"
