/*
 * Runs one mining thread: it takes a template under chain_lock, builds and hashes a block without
 * the lock, and retakes it to submit a find. Threads share the nonce space by stepping count
 * nonces at a time, and share the counters in state.mining. A search ends on a find, a changed tip
 * or a stop, and the outer loop then starts from a new template.
 */
#include "node/miner.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "chain/template.h"
#include "crypto/bytes.h"
#include "crypto/pow.h"
#include "net/frame.h"
#include "node/connections.h"
#include "node/log.h"
#include "node/relay.h"
#include "node/sync_progress.h"

namespace {

bool tip_is(NodeState& state, const Hash32& prev) {
  std::lock_guard<GlobalMutex> lock(state.chain_lock);
  return state.chain.tip_id() == prev;
}

}  // namespace

void miner_thread(NodeState& state, std::array<uint8_t, 32> address, uint64_t index, uint64_t count) {
  // Several nonces at a time when memory allows; as few as one scratchpad still mines.
  PowLanes lanes;
  if (!lanes.usable()) {
    log_line("miner thread " + std::to_string(index) + ": no memory for its scratchpad -> not mining");
    return;
  }
  const size_t width = lanes.lanes();
  if (index == 0) {
    log_line("mining to address " + hex_encode(address.data(), address.size()) + " with " + std::to_string(count) +
             " thread(s)");
  }
  const std::vector<uint8_t> payout(address.begin(), address.end());
  int64_t unset = 0;
  // Only the first thread to arrive replaces the zero, so since_ns keeps the earliest start.
  state.mining.since_ns.compare_exchange_strong(unset, monotonic_ns());
  ++state.mining.threads;
  while (state.running) {
    TemplateBase base;
    {
      std::lock_guard<GlobalMutex> lock(state.chain_lock);
      base = read_template(state.chain, state.mempool);
    }
    const Hash32 prev = base.prev;
    const uint32_t bits = base.bits;
    Block block = build_block(std::move(base), payout, calendar_now(), index);
    const Hash32 target = compact_to_target(bits);
    HeaderHasher hasher(block.header);

    bool found = false;
    for (uint64_t k = 0; state.running;) {
      Hash32 ids[POW_MAX_LANES];
      // The lanes try nonces count apart: with count 4, width 2 and nonce 5 they are 5 and 9, and
      // the next batch starts at 13.
      hasher.ids(block.header.nonce, count, width, lanes, ids);
      state.mining.hashes.add(width, monotonic_ns());
      // Lanes in nonce order, so the nonce kept is the one a search of one nonce at a time would have stopped at.
      for (size_t l = 0; l < width && !found; ++l) {
        if (meets_target(ids[l], target)) {
          block.header.nonce += l * count;
          found = true;
        }
      }
      if (found) break;
      block.header.nonce += width * count;
      // The tip is looked at after hash 0, 64, 128, ...: here when this batch held one of them.
      const uint64_t next_check = (k + MINER_STALE_CHECK_INTERVAL - 1) / MINER_STALE_CHECK_INTERVAL *
                                  MINER_STALE_CHECK_INTERVAL;
      k += width;
      if (next_check < k && !tip_is(state, prev)) break;
    }
    if (!found) continue;

    bool accepted = false;
    uint64_t new_height = 0;
    Hash32 id{};
    {
      std::lock_guard<GlobalMutex> lock(state.chain_lock);
      // The tip may have moved since the last check, so it is compared again under the same lock
      // that covers acceptance; a stale find is dropped.
      if (state.chain.tip_id() == prev) {
        std::string reason;
        accepted = accept_block_locked(state, block, lanes.pad(0), &reason, nullptr);
        if (accepted) {
          new_height = state.chain.tip_height();
          id = state.chain.tip_id();
        }
      }
    }
    // Announcing waits until chain_lock is released, because broadcast takes peers_lock and
    // holding two global locks aborts the process.
    if (accepted) {
      ++state.mining.blocks_found;
      note_accepted_block(state, nullptr, block, new_height);
      char diff[64];
      std::snprintf(diff, sizeof diff, "%f", difficulty(state.params, bits));
      log_line("MINED block " + std::to_string(new_height) + " " + hash_hex(id).substr(0, 16) + " (diff " + diff +
               ")");
      broadcast(state, MSG_BLOCK, serialize_block(block), nullptr);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(MINER_PAUSE_MS));
  }
  --state.mining.threads;
}
