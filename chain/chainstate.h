// The consensus state: the active chain from genesis to tip, its UTXO set and an index of every accepted block.
// accept_block is the only way in; a rejected block returns false with one fixed reason and changes nothing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chain/params.h"
#include "chain/primitives.h"
#include "chain/utxo.h"

struct BlockIndexEntry {
  Block block;
  Hash32 prev{};
  uint64_t height = 0;
  double chain_work = 0.0;  // sum of difficulty(bits) from height 1 to this block; 0 for genesis
};

// Every accepted block, active or on a side branch, keyed by id as a 256-bit LE number.
using BlockIndex = std::map<Hash32, BlockIndexEntry, HashLess>;

// bits required of a child of parent; pow_limit's bits when parent is not in the index.
uint32_t next_bits(const ChainParams& p, const BlockIndex& index, const Hash32& parent);
// Median of the times of parent and up to median_time_span - 1 of its ancestors (stops at genesis).
// Requires: parent is in the index.
int64_t median_time_past(const ChainParams& p, const BlockIndex& index, const Hash32& parent);

// Fields are public so the node, the wallet program and the explorer can read them; change them only through
// accept_block, rebuild_index and load_chain. Invariant: blocks.size() == ids.size() >= 1.
struct ChainState {
  std::vector<Block> blocks;  // active chain, blocks[0] = genesis
  std::vector<Hash32> ids;    // ids[i] = block_id(blocks[i])
  UtxoSet utxo;               // after every block of the active chain
  BlockIndex index;

  // Genesis only, of the network p; p must outlive the state (mainnet_params() and regtest_params() always do).
  explicit ChainState(const ChainParams& p);

  // Runs the checks in their fixed order and stores b as the new tip, after a reorganisation, or on a side branch.
  // now = the local calendar clock in seconds since 1970 UTC; only the future-drift check reads it.
  // When the active chain loses blocks (a reorganisation), they are appended to *disconnected (if not null) in their
  // old chain order, so the caller can offer their transactions back to its pool.
  bool accept_block(const Block& b, PowScratchpad& pad, int64_t now, std::string* reason,
                    std::vector<Block>* disconnected = nullptr);

  const Hash32& tip_id() const { return ids.back(); }
  uint64_t tip_height() const { return blocks.size() - 1; }
  // bits a block built on the tip must carry.
  uint32_t next_bits_for_tip() const { return next_bits(*params_, index, tip_id()); }
  // The network this chain follows.
  const ChainParams& params() const { return *params_; }
  // nullptr when unknown.
  const BlockIndexEntry* find(const Hash32& id) const;
  // Refills the index from blocks and ids (trusted, ids not recomputed).
  void rebuild_index();

 private:
  const ChainParams* params_;
};
