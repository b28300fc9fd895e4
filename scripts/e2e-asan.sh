#!/usr/bin/env bash
# Installs what is missing, builds the player and its end-to-end test with the
# address sanitizer into build-address/ (or $VQ_ASAN_BUILD_DIR) and runs that test:
# start, open, play in four windows, capture, record, pause and close. The player
# runs with leak detection on; a sanitizer report in its log fails the test.
# With VQ_NET_LIBS_FROM set to an ordinary build folder of the same sources, the network
# libraries are taken from there instead of being compiled with the sanitizer (the test
# command does so: they are most of this build's time and the player only starts and
# stops them).
set -euo pipefail
top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bash "$top/scripts/install-deps.sh"
build=${VQ_ASAN_BUILD_DIR:-$top/build-address}
cmake -S "$top" -B "$build" -G Ninja -DVQ_NET_LIBS_FROM="${VQ_NET_LIBS_FROM:-}" -DVQ_SANITIZE=address -DVQ_SANITIZE_OPTIMIZE=-O1 -DVQ_DEBUG_INFO=LINES -DVQ_BUILD_APP=ON -DVQ_BUILD_BENCH=OFF -DVQ_UNITY=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target VQPlayer vqapp_e2e_tests
cd "$build"
export ASAN_OPTIONS=detect_leaks=0
export VQ_PLAYER_ASAN_OPTIONS=detect_leaks=1
export LSAN_OPTIONS="suppressions=$top/scripts/lsan-suppressions.txt:print_suppressions=0"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
run() {
  xvfb-run -a -s "-screen 0 1280x1024x24" ctest --output-on-failure --timeout 900 \
    -R "^PlayerEndToEndTest\\." 2>&1 | tee "$log"
  return "${PIPESTATUS[0]}"
}
# Leak detection stops every thread of the ending player and reads their stacks; now and
# then its own tracer thread faults while doing so ("Tracer caught signal"), a fault of the
# sanitizer and not of the player, reported without any leak. That case alone runs once
# more; a leak or any other report fails at once.
if ! run; then
  if grep -q "Tracer caught signal" "$log" && ! grep -q "ERROR: \(Address\|Leak\)Sanitizer:" "$log"; then
    echo "e2e-asan: the leak checker's tracer faulted; running the end-to-end case once more" >&2
    run
  else
    exit 1
  fi
fi
