#!/usr/bin/env bash
# Installs what is missing, builds and starts the player.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/build.sh"
build=${VQ_BUILD_DIR:-$top/build}
exec "$build/bin/VQPlayer" "$@"
