#!/usr/bin/env bash
# Builds everything and runs every test (unit, functional, fuzz smoke runs) through ctest.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
cd "$build"
ctest --output-on-failure -j "$jobs" --timeout 900
