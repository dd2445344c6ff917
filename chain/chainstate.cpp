#include "chain/chainstate.h"

#include <algorithm>

namespace {

bool fail(std::string* reason, std::string text) {
  if (reason != nullptr) *reason = std::move(text);
  return false;
}

// The coins b spends from before (the set as it was under b), coins made by b's own earlier transactions included.
// Requires: b connects on before.
BlockUndo spent_by(const UtxoSet& before, const Block& b, uint64_t height) {
  UtxoSet made;
  BlockUndo undo;
  for (size_t i = 1; i < b.txs.size(); ++i) {
    for (const TxIn& in : b.txs[i].inputs) {
      auto own = made.find(in.prevout);
      if (own != made.end()) {
        undo.spent.push_back(own->second);
        made.erase(own);
      } else {
        undo.spent.push_back(before.at(in.prevout));
      }
    }
    apply_tx(made, b.txs[i], height);
  }
  return undo;
}

}  // namespace

uint32_t next_bits(const ChainParams& p, const BlockIndex& index, const Hash32& parent) {
  auto it = index.find(parent);
  if (it == index.end()) return target_to_compact(p.pow_limit);
  const uint64_t n = static_cast<uint64_t>(p.retarget_window);
  if (it->second.height < n) return it->second.block.header.bits;

  std::vector<TimeBits> window;
  window.reserve(n + 1);
  while (window.size() < n + 1) {
    // Every entry's ancestors are in the index, so this walk cannot run off the chain; the check only keeps a
    // broken index from turning into undefined behaviour.
    if (it == index.end()) return target_to_compact(p.pow_limit);
    window.push_back(TimeBits{it->second.block.header.time, it->second.block.header.bits});
    it = index.find(it->second.prev);
  }
  return retarget(p, window);
}

int64_t median_time_past(const ChainParams& p, const BlockIndex& index, const Hash32& parent) {
  const size_t span = static_cast<size_t>(p.median_time_span);
  std::vector<int64_t> times;
  auto it = index.find(parent);
  while (it != index.end() && times.size() < span) {
    times.push_back(static_cast<int64_t>(it->second.block.header.time));
    if (it->second.height == 0) break;
    it = index.find(it->second.prev);
  }
  if (times.empty()) return 0;
  return median_of_times(std::move(times));
}

ChainState::ChainState(const ChainParams& p) : params_(&p) {
  const Block& genesis = genesis_block(p);
  const Hash32& id = genesis_id(p);
  blocks.push_back(genesis);
  ids.push_back(id);
  apply_tx(utxo, genesis.txs[0], 0);
  index.emplace(id, BlockIndexEntry{genesis, genesis.header.prev, 0, 0.0});
}

const BlockIndexEntry* ChainState::find(const Hash32& id) const {
  auto it = index.find(id);
  return it == index.end() ? nullptr : &it->second;
}

void ChainState::rebuild_index() {
  index.clear();
  double work = 0.0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i >= 1) work += difficulty(*params_, blocks[i].header.bits);
    index.insert_or_assign(ids[i], BlockIndexEntry{blocks[i], blocks[i].header.prev, i, work});
  }
}

std::vector<uint8_t> ChainState::block_bytes_at(uint64_t h) const { return serialize_block(blocks[h]); }

BlockUndo ChainState::undo_at(uint64_t h) const {
  UtxoSet set;
  for (uint64_t i = 0; i < h; ++i) {
    for (const Transaction& tx : blocks[i].txs) apply_tx(set, tx, i);
  }
  return spent_by(set, blocks[h], h);
}

void ChainState::append_trusted(const Block& b, const Hash32& id) {
  const uint64_t height = blocks.size();
  const double work = index.at(tip_id()).chain_work + difficulty(*params_, b.header.bits);
  for (const Transaction& tx : b.txs) apply_tx(utxo, tx, height);
  blocks.push_back(b);
  ids.push_back(id);
  index.insert_or_assign(id, BlockIndexEntry{b, b.header.prev, height, work});
}

bool ChainState::accept_block(const Block& b, PowScratchpad& pad, int64_t now, std::string* reason,
                              std::vector<Block>* disconnected) {
  const ChainParams& p = *params_;
  const BlockHeader& h = b.header;

  // The order of these checks is fixed: a block failing several of them always reports the first.
  if (block_size(b) > MAX_BLOCK_SIZE) return fail(reason, "block too large");
  auto parent = index.find(h.prev);
  // Every indexed block but genesis has its parent indexed, so a block with an unknown parent can only be a
  // duplicate if it is the genesis header itself: any other orphan is told so without a proof-of-work hash, which a
  // peer could otherwise make us pay for with every made-up block it sends.
  if (parent == index.end() && serialize_header(h) != serialize_header(genesis_block(p).header)) {
    return fail(reason, "unknown prev (orphan)");
  }
  const Hash32 id = block_id(h, pad);
  if (index.count(id) != 0) return fail(reason, "duplicate block");
  if (parent == index.end()) return fail(reason, "unknown prev (orphan)");
  const uint64_t height = parent->second.height + 1;
  const double work = parent->second.chain_work + difficulty(p, h.bits);

  auto checkpoint = p.checkpoints.find(height);
  if (checkpoint != p.checkpoints.end() && hash_hex(id) != checkpoint->second) {
    return fail(reason, "rejected: checkpoint mismatch at height " + std::to_string(height));
  }
  if (h.bits != next_bits(p, index, h.prev)) return fail(reason, "incorrect difficulty bits");
  if (static_cast<int64_t>(h.time) <= median_time_past(p, index, h.prev)) {
    return fail(reason, "timestamp <= median-time-past");
  }
  if (h.time > static_cast<uint64_t>(std::max<int64_t>(now, 0)) + p.max_future_drift) {
    return fail(reason, "timestamp too far in future");
  }
  if (b.txs.empty() || !is_coinbase(b.txs[0])) return fail(reason, "missing coinbase");
  for (size_t i = 1; i < b.txs.size(); ++i) {
    if (is_coinbase(b.txs[i])) return fail(reason, "multiple coinbase txs");
  }
  if (block_merkle_root(b) != h.merkle_root) return fail(reason, "merkle root mismatch");
  if (!check_pow(id, h.bits)) return fail(reason, "PoW target not met");

  index.insert_or_assign(id, BlockIndexEntry{b, h.prev, height, work});

  // Equal work never displaces the tip: the first branch to reach a given work keeps it. Side-branch blocks are
  // stored unchecked; their transactions are checked when their branch would win.
  if (work <= index.at(tip_id()).chain_work) return true;

  if (h.prev == tip_id()) {
    UtxoSet next = utxo;
    if (!connect_block_txs(p, next, b, height, reason)) {
      index.erase(id);
      return false;
    }
    BlockUndo undo;
    if (listener_ != nullptr) undo = spent_by(utxo, b, height);
    utxo = std::move(next);
    blocks.push_back(b);
    ids.push_back(id);
    if (listener_ != nullptr) listener_->connected(b, height, undo);
    return true;
  }

  // Reorganise by replaying the heavier branch from genesis; nothing of the live state is touched until the
  // whole branch has connected.
  std::vector<const BlockIndexEntry*> path;
  std::vector<Hash32> path_ids;
  for (Hash32 cur = id;;) {
    const BlockIndexEntry& e = index.at(cur);
    path.push_back(&e);
    path_ids.push_back(cur);
    if (e.height == 0) break;
    cur = e.prev;
  }
  std::reverse(path.begin(), path.end());
  std::reverse(path_ids.begin(), path_ids.end());

  size_t fork = 0;
  while (fork < ids.size() && fork < path_ids.size() && ids[fork] == path_ids[fork]) ++fork;

  UtxoSet new_utxo;
  apply_tx(new_utxo, path[0]->block.txs[0], 0);
  std::vector<BlockUndo> new_undo;
  for (size_t i = 1; i < path.size(); ++i) {
    if (listener_ != nullptr && i >= fork) new_undo.push_back(spent_by(new_utxo, path[i]->block, path[i]->height));
    if (!connect_block_txs(p, new_utxo, path[i]->block, path[i]->height, reason)) {
      index.erase(id);
      return false;
    }
  }

  std::vector<Block> new_blocks;
  new_blocks.reserve(path.size());
  for (const BlockIndexEntry* e : path) new_blocks.push_back(e->block);

  if (listener_ != nullptr) {
    for (size_t i = blocks.size(); i-- > fork;) listener_->disconnected(blocks[i], i, undo_at(i));
  }
  if (disconnected != nullptr) {
    for (size_t i = fork; i < blocks.size(); ++i) disconnected->push_back(std::move(blocks[i]));
  }
  blocks = std::move(new_blocks);
  ids = std::move(path_ids);
  utxo = std::move(new_utxo);
  if (listener_ != nullptr) {
    for (size_t i = fork; i < blocks.size(); ++i) listener_->connected(blocks[i], i, new_undo[i - fork]);
  }
  return true;
}
