#!/usr/bin/env bash
# Builds everything, then starts a regtest node in a scratch folder that mines to a fresh unencrypted wallet with
# one thread (its log goes to quorixd.log there) and the block explorer on http://127.0.0.1:8080 beside it, and shows
# that wallet's live balance panel in the foreground. Ctrl+C ends the panel, stops the node and the explorer and
# removes the folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${KALTO_BUILD_DIR:-$root/build}"

# The node takes 9333 for peers and 9334 for RPC, the port the wallet program always asks. Anything already there
# (most often a node left running) would make the node fail or the panel show someone else's figures.
for port in 9333 9334; do
  if timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null; then
    echo "port $port on 127.0.0.1 is already in use (another node running?); stop whatever holds it and try again" >&2
    exit 1
  fi
done
if timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/8080" 2>/dev/null; then
  echo "port 8080 on 127.0.0.1 is already in use (another explorer running?); stop whatever holds it and try again" >&2
  exit 1
fi

# The panel's pending figure counts coinbase outputs still maturing; say after how many blocks they mature on regtest.
maturity="$(sed -n '/^ChainParams make_regtest()/,/^}/s/^ *p\.coinbase_maturity = \([0-9][0-9]*\);$/\1/p' \
  "$root/chain/params.cpp")"
if [ -z "$maturity" ]; then
  echo "cannot read the regtest coinbase maturity from chain/params.cpp" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/kalto-main.XXXXXX")"
node_pid=""
explorer_pid=""
cleanup() {
  for pid in "$explorer_pid" "$node_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# setup.sh runs as its own process so that its own set -e still stops it at the first failure.
echo "building in $build (this can take a few minutes the first time)..."
if ! bash "$root/scripts/setup.sh" > "$work/setup.log" 2>&1; then
  cat "$work/setup.log"
  echo "the build failed; its output is above" >&2
  exit 1
fi

# Ends the script, showing the program's output, when the program started as pid (named what) has already stopped.
check_started() {  # pid output_file what output_name
  if ! kill -0 "$1" 2>/dev/null; then
    cat "$2"
    echo "$3 stopped right after starting; its $4 is above" >&2
    exit 1
  fi
}

cd "$work"
export QUORIX_NET=regtest QUORIX_PASS=""
"$build/bin/kalto-wallet" newwallet miner
# The wallet program always asks the node on 127.0.0.1:9334, the RPC port of a node listening on 9333.
"$build/bin/quorixd" 9333 - miner 1 > quorixd.log 2>&1 &
node_pid=$!
sleep 1
check_started "$node_pid" quorixd.log "the node" log
echo "node log: $work/quorixd.log"
"$build/bin/kalto-explorer" -rpcport=9334 -port=8080 > explorer.log 2>&1 &
explorer_pid=$!
sleep 0.5
check_started "$explorer_pid" explorer.log "the explorer" output
echo "explorer: http://127.0.0.1:8080"
echo "pending = mining rewards that mature after $maturity blocks"
"$build/bin/kalto-wallet" dashboard miner
