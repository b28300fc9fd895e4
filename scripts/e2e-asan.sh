#!/usr/bin/env bash
# Installs what is missing, builds the player and its end-to-end test with the
# address sanitizer into build-address/ (or $VQ_ASAN_BUILD_DIR) and runs that test:
# start, open, play in four windows, capture, record, pause and close. The player
# runs with leak detection on; a sanitizer report in its log fails the test.
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/install-deps.sh"
build=${VQ_ASAN_BUILD_DIR:-$top/build-address}
cmake -S "$top" -B "$build" -G Ninja -DVQ_SANITIZE=address -DVQ_DEBUG_INFO=LINES -DVQ_BUILD_APP=ON -DVQ_BUILD_BENCH=OFF -DVQ_UNITY=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target VQPlayer vqapp_e2e_tests
cd "$build"
export ASAN_OPTIONS=detect_leaks=0
export VQ_PLAYER_ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$top/scripts/lsan-suppressions.txt:print_suppressions=0"
xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --timeout 900 -R "^PlayerEndToEndTest\\."
