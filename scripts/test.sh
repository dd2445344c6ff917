#!/usr/bin/env bash
# The quick tier: builds the programs and the tests (installing what they need, chromium for the explorer's browser
# test included) and runs every test through ctest: unit, functional, the fuzz targets' deterministic smoke runs and
# the layer check. The slow jobs (the sanitizer build with its tests, fuzzing with libFuzzer, the benchmarks' build)
# are CI's: .ci/run runs this first, then them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" test
cd "$build"
# Every test carries the label of its tier, so `ctest -L unit` (functional, fuzz, layers) picks one and the four
# together are everything.
unlabelled="$(ctest -N -LE '^(unit|functional|fuzz|layers)$' | sed -n 's/^ *Test *#[0-9]*: //p')"
if [ -n "$unlabelled" ]; then
  echo "tests without a tier label (unit, functional, fuzz or layers):" >&2
  echo "$unlabelled" >&2
  exit 1
fi
ctest --output-on-failure -j "$jobs" --timeout 900
