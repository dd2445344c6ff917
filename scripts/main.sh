#!/usr/bin/env bash
# Builds everything and runs the main job.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"
exec "$build/bench/crypto_bench" --benchmark_filter='PowHash'
