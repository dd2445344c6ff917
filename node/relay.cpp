#include "node/relay.h"

#include <cstdlib>
#include <mutex>

#include "chain/files.h"
#include "net/frame.h"
#include "net/messages.h"
#include "node/connections.h"
#include "node/log.h"
#include "node/misbehaviour.h"

uint64_t parse_sync_batch(const char* value) {
  if (value == nullptr) return DEFAULT_SYNC_BATCH;
  const char* p = value;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  // strtoull would accept a sign and wrap "-5" to a huge number; a negative size means nothing here.
  if (*p == '-') return DEFAULT_SYNC_BATCH;
  char* end = nullptr;
  unsigned long long n = std::strtoull(p, &end, 10);
  if (end == p || n == 0 || n > MAX_SYNC_BATCH) return DEFAULT_SYNC_BATCH;
  return n;
}

uint64_t sync_batch() {
  static const uint64_t batch = parse_sync_batch(std::getenv("QUORIX_SYNC_BATCH"));
  return batch;
}

bool accept_block_locked(NodeState& state, const Block& block, PowScratchpad& pad, std::string* reason,
                         std::vector<Transaction>* repooled) {
  std::vector<Block> disconnected;
  if (!state.chain.accept_block(block, pad, calendar_now(), reason, &disconnected)) return false;
  remove_confirmed(state.mempool, block.txs);
  // Blocks that left the active chain would otherwise take their payments with them: offer each back to the pool
  // in its old order; whatever the new chain already holds or no longer allows fails the normal checks.
  const uint64_t next_height = state.chain.blocks.size();
  for (const Block& old : disconnected) {
    for (const Transaction& tx : old.txs) {
      if (is_coinbase(tx)) continue;
      if (accept_to_mempool(state.mempool, tx, state.chain.utxo, next_height, nullptr) && repooled) {
        repooled->push_back(tx);
      }
    }
  }
  // A file that cannot be written is reported and written again with the next change; the block stays accepted.
  note_save(state.saves, CHAIN_FILE, save_chain(CHAIN_FILE, state.chain));
  note_save(state.saves, MEMPOOL_FILE, save_mempool(MEMPOOL_FILE, state.mempool));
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
    const uint64_t next_height = state.chain.blocks.size();
    result.accepted = accept_to_mempool(state.mempool, tx, state.chain.utxo, next_height, &result.reason);
    if (result.accepted) note_save(state.saves, MEMPOOL_FILE, save_mempool(MEMPOOL_FILE, state.mempool));
  }
  if (!result.accepted) return result;
  if (origin == Origin::Peer) log_line("relayed tx " + hash_hex(result.txid).substr(0, 16));
  broadcast(state, MSG_TX, serialize_tx(tx), from);
  return result;
}

void start_sync(NodeState& /*state*/, Peer& peer, uint64_t own_tip_height) {
  send_message(peer, MSG_GETBLOCKS, encode_getblocks(own_tip_height + 1));
  peer.sync_target = own_tip_height + sync_batch();
}

bool handle_getblocks(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  const uint64_t start = decode_getblocks(payload);
  std::vector<std::vector<uint8_t>> blocks;
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    const uint64_t tip = state.chain.tip_height();
    if (start <= tip) {
      const uint64_t last = std::min<uint64_t>(tip, start + sync_batch() - 1);
      for (uint64_t h = start; h <= last; ++h) blocks.push_back(serialize_block(state.chain.blocks[h]));
    }
  }
  for (const auto& b : blocks) send_message(peer, MSG_BLOCK, b);
  return true;
}

bool handle_block(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  Reader r(payload);
  Block block = deserialize_block(r);
  BlockResult res = process_block(state, block, Origin::Peer, &peer);
  const uint64_t tip = res.tip_height;
  if (res.accepted) {
    if (peer.sync_target != 0 && tip >= peer.sync_target && tip < peer.height) {
      send_message(peer, MSG_GETBLOCKS, encode_getblocks(tip + 1));
      peer.sync_target = tip + sync_batch();
    }
    return true;
  }
  if (res.orphan()) {
    send_message(peer, MSG_GETBLOCKS, encode_getblocks(orphan_request_start(tip)));
    return true;
  }
  if (res.reason == "duplicate block") return true;
  add_misbehaviour(state, peer.ip, POINTS_INVALID_BLOCK, "invalid block: " + res.reason);
  return false;
}

bool handle_tx(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  Reader r(payload);
  Transaction tx = deserialize_tx(r);
  process_tx(state, tx, Origin::Peer, &peer);
  return true;
}
