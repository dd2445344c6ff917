// The chain state as it first worked, kept as the yardstick for ChainState: every block held decoded in both the
// active chain and the index, a block on the tip connected on a copy of the whole UTXO set, a reorganisation
// replayed from genesis, and the coins a block spent found by replaying the chain under it. Slow and plainly
// correct; the differential test runs the same blocks through both and compares everything they show.
// Every block, checked or trusted, goes into a set the one way: its other transactions first to last, then its
// coinbase (apply_in_order).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chain/params.h"
#include "chain/primitives.h"
#include "chain/utxo.h"
#include "reference_rules.h"

namespace reference {

// Applies b's transactions at height without checks: the others first to last, then the coinbase.
inline void apply_in_order(UtxoSet& set, const Block& b, uint64_t height) {
  for (size_t i = 1; i < b.txs.size(); ++i) apply_tx(set, b.txs[i], height);
  if (!b.txs.empty()) apply_tx(set, b.txs[0], height);
}

// The coins b spends from before, coins made by b's own earlier transactions included: b's undo data.
inline BlockUndo spent_by(const UtxoSet& before, const Block& b, uint64_t height) {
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

struct Entry {
  Block block;
  Hash32 prev{};
  uint64_t height = 0;
  double chain_work = 0.0;
};

// One change of the active chain as a listener hears it.
struct Event {
  bool connected = false;
  Block block;
  uint64_t height = 0;
  BlockUndo undo;
  friend bool operator==(const Event&, const Event&) = default;
};

class Chain {
 public:
  std::vector<Block> blocks;
  std::vector<Hash32> ids;
  UtxoSet utxo;
  std::map<Hash32, Entry, HashLess> index;
  std::vector<Event> events;  // appended to by accept_block

  explicit Chain(const ChainParams& p) : p_(&p) {
    const Block& genesis = genesis_block(p);
    blocks.push_back(genesis);
    ids.push_back(genesis_id(p));
    apply_tx(utxo, genesis.txs[0], 0);
    index.emplace(ids[0], Entry{genesis, genesis.header.prev, 0, 0.0});
  }

  void append_trusted(const Block& b, const Hash32& id) {
    const uint64_t height = blocks.size();
    const double work = index.at(ids.back()).chain_work + difficulty(*p_, b.header.bits);
    apply_in_order(utxo, b, height);
    blocks.push_back(b);
    ids.push_back(id);
    index.insert_or_assign(id, Entry{b, b.header.prev, height, work});
  }

  uint32_t next_bits(const Hash32& parent) const {
    auto it = index.find(parent);
    if (it == index.end()) return target_to_compact(p_->pow_limit);
    const uint64_t n = static_cast<uint64_t>(p_->retarget_window);
    if (it->second.height < n) return it->second.block.header.bits;
    std::vector<TimeBits> window;
    while (window.size() < n + 1) {
      window.push_back(TimeBits{it->second.block.header.time, it->second.block.header.bits});
      it = index.find(it->second.prev);
    }
    return retarget(*p_, window);
  }

  int64_t median_time_past(const Hash32& parent) const {
    std::vector<int64_t> times;
    auto it = index.find(parent);
    while (it != index.end() && times.size() < static_cast<size_t>(p_->median_time_span)) {
      times.push_back(static_cast<int64_t>(it->second.block.header.time));
      if (it->second.height == 0) break;
      it = index.find(it->second.prev);
    }
    return times.empty() ? 0 : median_of_times(std::move(times));
  }

  // The set after the block id, replayed along its branch from genesis without checks.
  UtxoSet utxo_at(const Hash32& id) const {
    std::vector<const Entry*> path;
    for (auto it = index.find(id);; it = index.find(it->second.prev)) {
      path.push_back(&it->second);
      if (it->second.height == 0) break;
    }
    UtxoSet set;
    for (size_t i = path.size(); i-- > 0;) apply_in_order(set, path[i]->block, path[i]->height);
    return set;
  }

  BlockUndo undo_at(uint64_t h) const {
    UtxoSet set;
    for (uint64_t i = 0; i < h; ++i) apply_in_order(set, blocks[i], i);
    return spent_by(set, blocks[h], h);
  }

  std::vector<uint8_t> encode() const {
    Writer w;
    w.write_u32(1);
    w.write_var_count(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
      serialize_block(w, blocks[i]);
      w.write_hash(ids[i]);
    }
    return w.take();
  }

  bool accept_block(const Block& b, PowScratchpad& pad, int64_t now, std::string* reason,
                    std::vector<Block>* disconnected) {
    const ChainParams& p = *p_;
    const BlockHeader& h = b.header;
    if (block_size(b) > MAX_BLOCK_SIZE) return fail(reason, "block too large");
    auto parent = index.find(h.prev);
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
    if (h.bits != next_bits(h.prev)) return fail(reason, "incorrect difficulty bits");
    if (static_cast<int64_t>(h.time) <= median_time_past(h.prev)) return fail(reason, "timestamp <= median-time-past");
    if (h.time > static_cast<uint64_t>(std::max<int64_t>(now, 0)) + p.max_future_drift) {
      return fail(reason, "timestamp too far in future");
    }
    if (b.txs.empty() || !is_coinbase(b.txs[0])) return fail(reason, "missing coinbase");
    for (size_t i = 1; i < b.txs.size(); ++i) {
      if (is_coinbase(b.txs[i])) return fail(reason, "multiple coinbase txs");
    }
    const std::vector<uint8_t>& unlock = b.txs[0].inputs[0].unlock;
    std::vector<uint8_t> want(8);
    for (int i = 0; i < 8; ++i) want[i] = static_cast<uint8_t>(height >> (8 * i));
    if (unlock.size() < 8 || !std::equal(want.begin(), want.end(), unlock.begin())) {
      return fail(reason, "coinbase height mismatch");
    }
    std::vector<Hash32> txids;
    for (const Transaction& tx : b.txs) {
      const Hash32 t = txid(tx);
      if (std::find(txids.begin(), txids.end(), t) != txids.end()) return fail(reason, "duplicate transaction in block");
      txids.push_back(t);
    }
    if (block_merkle_root(b) != h.merkle_root) return fail(reason, "merkle root mismatch");
    for (std::vector<Hash32> level = txids; level.size() > 1;) {
      std::vector<Hash32> next;
      for (size_t i = 0; i < level.size(); i += 2) {
        if (i + 1 < level.size() && level[i] == level[i + 1]) return fail(reason, "merkle tree has identical siblings");
        next.push_back(merkle_root({level[i], level[i + 1 < level.size() ? i + 1 : i]}));
      }
      level = std::move(next);
    }
    if (!check_pow(id, h.bits)) return fail(reason, "PoW target not met");

    index.insert_or_assign(id, Entry{b, h.prev, height, work});
    if (work <= index.at(ids.back()).chain_work) return true;

    if (h.prev == ids.back()) {
      UtxoSet next = utxo;
      if (!connect_block_txs(p, next, b, height, reason)) {
        index.erase(id);
        return false;
      }
      BlockUndo undo = spent_by(utxo, b, height);
      utxo = std::move(next);
      blocks.push_back(b);
      ids.push_back(id);
      events.push_back(Event{true, b, height, undo});
      return true;
    }

    std::vector<const Entry*> path;
    std::vector<Hash32> path_ids;
    for (Hash32 cur = id;;) {
      const Entry& e = index.at(cur);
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
      // The spent coins are looked up once the block has connected: a block spending a coin that is not there
      // has no undo, only its reason.
      const UtxoSet before = i >= fork ? new_utxo : UtxoSet{};
      if (!connect_block_txs(p, new_utxo, path[i]->block, path[i]->height, reason)) {
        erase_with_descendants(path_ids[i]);
        return false;
      }
      if (i >= fork) new_undo.push_back(spent_by(before, path[i]->block, path[i]->height));
    }
    std::vector<Block> new_blocks;
    for (const Entry* e : path) new_blocks.push_back(e->block);
    for (size_t i = blocks.size(); i-- > fork;) events.push_back(Event{false, blocks[i], i, undo_at(i)});
    if (disconnected != nullptr) {
      for (size_t i = fork; i < blocks.size(); ++i) disconnected->push_back(blocks[i]);
    }
    blocks = std::move(new_blocks);
    ids = std::move(path_ids);
    utxo = std::move(new_utxo);
    for (size_t i = fork; i < blocks.size(); ++i) events.push_back(Event{true, blocks[i], i, new_undo[i - fork]});
    return true;
  }

 private:
  // Removes id and every block above it, whatever branch they are on.
  void erase_with_descendants(const Hash32& id) {
    std::vector<Hash32> gone{id};
    for (bool more = true; more;) {
      more = false;
      for (const auto& [other, e] : index) {
        if (e.height > 0 && std::find(gone.begin(), gone.end(), e.prev) != gone.end() &&
            std::find(gone.begin(), gone.end(), other) == gone.end()) {
          gone.push_back(other);
          more = true;
        }
      }
    }
    for (const Hash32& g : gone) index.erase(g);
  }

  static bool fail(std::string* reason, std::string text) {
    *reason = std::move(text);
    return false;
  }

  const ChainParams* p_;
};

}  // namespace reference
