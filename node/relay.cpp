#include "node/relay.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "chain/files.h"
#include "net/frame.h"
#include "node/connections.h"
#include "node/log.h"
#include "node/sync_progress.h"

void save_block_files(NodeState& state) {
  save_chain_file(state);
  note_save(state.saves, MEMPOOL_FILE, state.mempool_file.save(state.mempool));
}

bool accept_block_locked(NodeState& state, const Block& block, PowScratchpad& pad, std::string* reason,
                         std::vector<Transaction>* repooled, Save save) {
  std::vector<Block> disconnected;
  const Hash32 old_tip = state.chain.tip_id();
  if (!state.chain.accept_block(block, pad, calendar_now(), reason, &disconnected)) return false;
  // A block stored on a side branch confirms nothing: its transactions stay in the pool, however cheaply its
  // branch was mined.
  if (state.chain.tip_id() != old_tip) {
    const size_t pooled = state.mempool.txs.size();
    const uint64_t next_height = state.chain.next_height();
    remove_confirmed(state.mempool, block.txs);
    // What the new chain spent or no longer holds (the blocks of a reorganisation's branch included) can never be
    // mined: it leaves the pool instead of blocking its coins.
    remove_unminable(state.params, state.mempool, state.chain.utxo, next_height);
    // A pool that lost transactions is written whole; one that only grows is appended to.
    if (state.mempool.txs.size() != pooled) state.mempool_file.forget();
    // Blocks that left the active chain would otherwise take their payments with them: offer each back to the
    // pool in its old order; whatever the new chain already holds or no longer allows fails the normal checks.
    for (const Block& old : disconnected) {
      for (const Transaction& tx : old.txs) {
        if (is_coinbase(tx)) continue;
        if (accept_to_mempool(state.params, state.mempool, tx, state.chain.utxo, next_height, nullptr) && repooled) {
          repooled->push_back(tx);
        }
      }
    }
  }
  if (save == Save::Now) save_block_files(state);
  return true;
}

// Relay sends the canonical encoding, not the bytes as received: the size limits and the fee only ever saw the
// decoded object, so bytes trailing it (or long-form counts) must not travel on to every peer at no cost.
BlockResult process_block(NodeState& state, const Block& block, Origin origin, const Peer* from, Save save) {
  BlockResult result;
  std::vector<Transaction> repooled;
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    result.accepted = accept_block_locked(state, block, state.check_scratchpad, &result.reason, &repooled, save);
    result.tip_height = state.chain.tip_height();
    result.tip_id = state.chain.tip_id();
  }
  if (!result.accepted) return result;
  if (origin == Origin::Peer) {
    log_line("accepted block, tip now " + std::to_string(result.tip_height) + " " +
             hash_hex(result.tip_id).substr(0, 16));
  } else {
    log_line("RPC submit accepted, tip now " + std::to_string(result.tip_height));
  }
  note_accepted_block(state, from, block, result.tip_height);
  if (!repooled.empty()) {
    log_line("returned " + std::to_string(repooled.size()) + " transaction(s) of disconnected blocks to the mempool");
  }
  broadcast(state, MSG_BLOCK, serialize_block(block), from);
  for (const Transaction& tx : repooled) broadcast(state, MSG_TX, serialize_tx(tx), nullptr);
  return result;
}

size_t block_batch_limit(NodeState& state) {
  return 2 * std::min<size_t>(state.check_pool.workers(), MAX_BATCH_HASHERS) * pow_lanes();
}

size_t precheck_blocks(NodeState& state, const std::vector<Block>& blocks) {
  const size_t n = blocks.size();
  if (n < 2) return 0;  // one block gets its hash beside its other work inside accept_block already
  std::vector<std::vector<uint8_t>> headers(n);
  for (size_t i = 0; i < n; ++i) headers[i] = serialize_header(blocks[i].header);
  // Held from the look at the memo to the last id put there: two peers sending the same blocks (the two
  // connections of a pair of nodes that dialled each other, say) must not hash them twice over.
  std::lock_guard<std::mutex> lanes_hold(state.batch_lock);
  const size_t workers = std::min<size_t>(state.check_pool.workers(), MAX_BATCH_HASHERS);
  while (state.batch_lanes.size() < workers) {
    auto made = std::make_unique<PowLanes>();
    if (!made->usable()) break;
    state.batch_lanes.push_back(std::move(made));
  }
  const size_t hashers = std::min(workers, state.batch_lanes.size());
  size_t lanes = POW_MAX_LANES;
  for (size_t k = 0; k < hashers; ++k) lanes = std::min(lanes, state.batch_lanes[k]->lanes());
  const size_t capacity = hashers * lanes;
  if (capacity < 2) return 0;

  std::vector<std::optional<Hash32>> ids(n);
  std::vector<uint8_t> parent_known(n);
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    for (size_t i = 0; i < n; ++i) {
      ids[i] = state.chain.known_id(blocks[i].header);
      parent_known[i] = state.chain.find(blocks[i].header.prev) != nullptr;
    }
  }
  // ok[i]: block i hangs from an indexed block through batch blocks that each meet their target, and meets its own.
  std::vector<uint8_t> ok(n);
  auto hangs = [&](size_t i) {
    return i == 0 ? parent_known[0] != 0
                  : ok[i - 1] != 0 && (parent_known[i] != 0 || blocks[i].header.prev == *ids[i - 1]);
  };
  auto judge = [&](size_t i) { ok[i] = hangs(i) && check_pow(*ids[i], blocks[i].header.bits); };

  std::vector<size_t> hashed;
  bool stop = false;
  for (size_t next = 0; !stop && next < n;) {
    std::vector<size_t> round;
    size_t i = next;
    for (; i < n && round.size() < capacity; ++i) {
      // A block whose predecessor is hashed in this same round is taken on trust until the round ends.
      const bool after_pending = i > 0 && !ids[i - 1];
      if (block_size(blocks[i]) > MAX_BLOCK_SIZE || (!after_pending && !hangs(i))) {
        stop = true;
        break;
      }
      if (!ids[i]) {
        round.push_back(i);
      } else if (!after_pending) {
        judge(i);
        if (!ok[i]) {
          stop = true;
          break;
        }
      }
    }
    // The round spread evenly over the hashers, each hashing its share side by side in its lanes.
    const size_t share = (round.size() + hashers - 1) / hashers;
    const size_t jobs = share == 0 ? 0 : (round.size() + share - 1) / share;
    state.check_pool.run(jobs, [&](size_t k) {
      const size_t from = k * share, count = std::min(share, round.size() - from);
      const uint8_t* in[POW_MAX_LANES] = {};
      size_t length[POW_MAX_LANES] = {};
      uint8_t out[POW_MAX_LANES][32];
      for (size_t j = 0; j < count; ++j) {
        in[j] = headers[round[from + j]].data();
        length[j] = headers[round[from + j]].size();
      }
      state.batch_lanes[k]->hash(out, in, length, count);
      for (size_t j = 0; j < count; ++j) {
        Hash32 id;
        std::copy(out[j], out[j] + 32, id.begin());
        ids[round[from + j]] = id;
      }
    });
    hashed.insert(hashed.end(), round.begin(), round.end());
    for (size_t b = next; b < i && !stop; ++b) {
      judge(b);
      if (!ok[b]) stop = true;
    }
    next = i;
  }
  if (!hashed.empty()) {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    for (size_t b : hashed) state.chain.remember_id(blocks[b].header, *ids[b]);
  }
  return capacity;
}

TxResult process_tx(NodeState& state, const Transaction& tx, Origin origin, const Peer* from) {
  TxResult result;
  result.txid = txid(tx);
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    const uint64_t next_height = state.chain.next_height();
    result.accepted = accept_to_mempool(state.params, state.mempool, tx, state.chain.utxo, next_height, &result.reason);
    if (result.accepted) note_save(state.saves, MEMPOOL_FILE, state.mempool_file.save(state.mempool));
  }
  if (!result.accepted) return result;
  if (origin == Origin::Peer) log_line("relayed tx " + hash_hex(result.txid).substr(0, 16));
  broadcast(state, MSG_TX, serialize_tx(tx), from);
  return result;
}
