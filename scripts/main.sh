#!/usr/bin/env bash
# Builds everything, then runs a regtest node in a scratch folder that mines to a fresh unencrypted wallet with
# one thread, printing its log until Ctrl+C. The folder is removed on exit.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/kalto-main.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export QUORIX_NET=regtest QUORIX_PASS=""
"$build/bin/kalto-wallet" newwallet miner
echo "scratch folder: $work (removed on exit); stop with Ctrl+C"
"$build/bin/quorixd" 9333 - miner 1 || true
