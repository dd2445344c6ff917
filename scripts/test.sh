#!/usr/bin/env bash
# Builds everything, installs chromium for the explorer's browser test when it is missing, and runs every test
# (unit, functional, fuzz smoke runs, the layer check) through ctest, then builds again with AddressSanitizer and
# UndefinedBehaviorSanitizer and runs the unit and fuzz tests under them, and last fuzzes every parser with libFuzzer
# for a bounded time (scripts/fuzz.sh; KALTO_FUZZ_SECONDS=0 leaves it out).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" test
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900
bash "$root/scripts/sanitize.sh"
if [ "${KALTO_FUZZ_SECONDS:-}" != 0 ]; then
  bash "$root/scripts/fuzz.sh"
fi
