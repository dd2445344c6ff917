#include "node/relay.h"

#include <mutex>

#include "chain/files.h"
#include "net/frame.h"
#include "node/connections.h"
#include "node/log.h"
#include "node/sync_progress.h"

bool accept_block_locked(NodeState& state, const Block& block, PowScratchpad& pad, std::string* reason,
                         std::vector<Transaction>* repooled) {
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
  // A file that cannot be written is reported and written again with the next change; the block stays accepted.
  save_chain_file(state);
  note_save(state.saves, MEMPOOL_FILE, state.mempool_file.save(state.mempool));
  return true;
}

// Relay sends the canonical encoding, not the bytes as received: the size limits and the fee only ever saw the
// decoded object, so bytes trailing it (or long-form counts) must not travel on to every peer at no cost.
BlockResult process_block(NodeState& state, const Block& block, Origin origin, const Peer* from) {
  BlockResult result;
  std::vector<Transaction> repooled;
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    result.accepted = accept_block_locked(state, block, state.check_scratchpad, &result.reason, &repooled);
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
