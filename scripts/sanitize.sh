#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer into ./build-asan (or $KALTO_ASAN_BUILD_DIR)
# and runs the unit tests and the fuzz smoke runs under them; any report fails the run. Called by .ci/run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KALTO_ASAN_BUILD_DIR:-$root/build-asan}"
jobs="$(nproc 2>/dev/null || echo 2)"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKALTO_ASAN=ON -DKALTO_BUILD_BENCH=OFF \
  -DKALTO_WERROR="${KALTO_WERROR:-OFF}"
cmake --build "$build" -j "$jobs"
cd "$build"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=0:detect_leaks=1}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# The functional tests start the real programs and take minutes; the plain build runs them.
ctest --output-on-failure -j "$jobs" --timeout 900 -L '^(unit|fuzz)$'
