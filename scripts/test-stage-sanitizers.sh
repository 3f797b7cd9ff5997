#!/usr/bin/env bash
# Runs the unit tests again under AddressSanitizer + UndefinedBehavior-
# Sanitizer and under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan-suppressions.txt:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
# Sanitized tests run several times slower; a hang still ends before ctest's
# 300 s timeout, naming the test.
export TARVOSEL_TEST_WATCHDOG_SECONDS=${TARVOSEL_TEST_WATCHDOG_SECONDS:-280}
for preset in linux-asan linux-tsan; do
  echo "== $preset"
  bash scripts/build-linux.sh "$preset"
  ctest --preset "$preset" -L unit -j "$(nproc)" --timeout 300
done
