#!/usr/bin/env bash
# Installs what is missing, builds and starts the player.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# The player draws its video into X windows: it needs an X display (a Wayland desktop
# offers one through XWayland). Without one Qt would end it with its platform-plugin
# message after the whole build, so say so first.
if [ -z "${DISPLAY:-}" ]; then
  if [ -n "${WAYLAND_DISPLAY:-}" ]; then
    echo "run-player.sh: the player needs an X display; this Wayland session gives none (DISPLAY is not set): turn XWayland on" >&2
  else
    echo "run-player.sh: the player needs an X display and DISPLAY is not set: run it from a desktop session (or over ssh -X)" >&2
  fi
  exit 1
fi
bash "$top/scripts/build.sh"
build=${VQ_BUILD_DIR:-$top/build}
exec "$build/bin/VQPlayer" "$@"
