#!/usr/bin/env bash
# Installs what is missing, builds (for speed: without debug information or benchmarks,
# nor the test programs whose cases are all slow unless VQ_TEST_SLOW=1,
# the network libraries and the test programs compiled in groups of files,
# the test programs' own sources at -O1) and runs every test of the default set (cases
# labelled slow stay out unless VQ_TEST_SLOW=1). Tests that need a display get one from
# xvfb-run. Then the end-to-end run of the player in the address-sanitizer build, linked to
# the network libraries of the build above.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Programs whose cases are all slow are built only for a run that includes them.
slow_programs=OFF
[ "${VQ_TEST_SLOW:-0}" = 1 ] && slow_programs=ON
bash "$top/scripts/build.sh" -DVQ_DEBUG_INFO=OFF -DVQ_TEST_OPTIMIZE=-O1 -DVQ_BUILD_BENCH=OFF -DVQ_UNITY=ON \
  -DVQ_BUILD_SLOW_TESTS=$slow_programs "$@"
build=${VQ_BUILD_DIR:-$top/build}
exclude=(-LE slow)
[ "${VQ_TEST_SLOW:-0}" = 1 ] && exclude=()
# Many cases wait on timers and peers more than they compute: at least four run at once,
# also on a two-core machine.
jobs=$(nproc)
[ "$jobs" -lt 4 ] && jobs=4
cd "$build"
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure -j "$jobs" --timeout 900 "${exclude[@]}"
# The player from start to end once more, built with the address sanitizer.
cd "$top"
VQ_NET_LIBS_FROM=$build bash "$top/scripts/e2e-asan.sh"
