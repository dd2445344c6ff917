#!/usr/bin/env bash
# Builds everything, then starts a regtest node in a scratch folder that mines to a fresh unencrypted wallet with
# one thread (its log goes to quorixd.log there), and shows that wallet's live balance panel in the foreground.
# Ctrl+C ends the panel, stops the node and removes the folder.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/kalto-main.XXXXXX")"
node_pid=""
cleanup() {
  if [ -n "$node_pid" ]; then
    kill "$node_pid" 2>/dev/null || true
    wait "$node_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

cd "$work"
export QUORIX_NET=regtest QUORIX_PASS=""
"$build/bin/kalto-wallet" newwallet miner
# The wallet program always asks the node on 127.0.0.1:9334, the RPC port of a node listening on 9333.
"$build/bin/quorixd" 9333 - miner 1 > quorixd.log 2>&1 &
node_pid=$!
echo "node log: $work/quorixd.log"
"$build/bin/kalto-wallet" dashboard miner
