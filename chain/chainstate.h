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

// Told of every change of the active chain after it happened, in order: a reorganisation reports each block it takes
// off, tip first, then each block it adds, lowest first. undo lists the coins the block spent (see BlockUndo).
// Called under whatever lock guards the state; a listener must not call back into the state it listens to.
class ChainListener {
 public:
  virtual ~ChainListener() = default;
  virtual void connected(const Block& b, uint64_t height, const BlockUndo& undo) = 0;
  virtual void disconnected(const Block& b, uint64_t height, const BlockUndo& undo) = 0;
};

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
  // The height a block built on the tip gets.
  uint64_t next_height() const { return blocks.size(); }

  // The active chain by height. Require: h <= tip_height().
  const Hash32& id_at(uint64_t h) const { return ids[h]; }
  const BlockHeader& header_at(uint64_t h) const { return blocks[h].header; }
  Block block_at(uint64_t h) const { return blocks[h]; }
  // The block's canonical encoding, exactly as chain.dat stores it.
  std::vector<uint8_t> block_bytes_at(uint64_t h) const;
  // The coins the block at h spent. Require: 1 <= h <= tip_height().
  BlockUndo undo_at(uint64_t h) const;

  // Adds b with the given id on top of the active chain without any check (the trusted path of the chain file and
  // of fixtures). Require: b.header.prev == tip_id(). The listener is not told.
  void append_trusted(const Block& b, const Hash32& id);

  // At most one listener; nullptr removes it. It must outlive its registration.
  void set_listener(ChainListener* listener) { listener_ = listener; }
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
  ChainListener* listener_ = nullptr;
};
