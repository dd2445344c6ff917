// The set of spendable outputs and the single transaction rule (check_tx) used by both blocks and the mempool.
// Checks return false with one fixed reason text and leave the set untouched; apply_tx trusts its input.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chain/params.h"
#include "chain/primitives.h"

struct Coin {
  Amount amount = 0;
  std::vector<uint8_t> lock;
  uint64_t height = 0;  // height of the block that created it
  bool coinbase = false;
  friend bool operator==(const Coin&, const Coin&) = default;
};

// The coins a block spent, input by input: the non-coinbase transactions in block order, each input in order. Enough
// to put the set back as it was before the block.
struct BlockUndo {
  std::vector<Coin> spent;
  friend bool operator==(const BlockUndo&, const BlockUndo&) = default;
};

// Ordered by OutPoint (txid as a 256-bit LE number, then index); copied by value to connect a block.
using UtxoSet = std::map<OutPoint, Coin>;

// Removes the prevouts of a non-coinbase (missing ones are ignored) and adds every output at height.
// Checks nothing: only for transactions already checked, coinbases and trusted chain data.
void apply_tx(UtxoSet& set, const Transaction& tx, uint64_t height);

// May a coin created at coin_height be spent in a block at next_height? A coinbase needs maturity blocks between the
// two, other coins none. Written as a difference, so heights near 2^64 cannot wrap a sum into a spendable coin.
bool coin_is_mature(uint64_t coin_height, bool coinbase, uint64_t next_height, uint64_t maturity);

// May tx, placed in a block at height, spend from set? On success *fee = inputs - outputs. On failure *reason is one
// of the fixed texts ("no inputs", "bad signature", ...). fee and reason may be null.
bool check_tx(const ChainParams& p, const Transaction& tx, const UtxoSet& set, uint64_t height, Amount* fee, std::string* reason);

// Checks and applies every transaction of b at height, then bounds and applies the coinbase.
// Requires: b.txs[0] is a coinbase. On failure set is partly modified, so pass a scratch copy.
bool connect_block_txs(const ChainParams& p, UtxoSet& set, const Block& b, uint64_t height, std::string* reason);

// Sum of the coins whose lock equals lock exactly.
Amount balance_of(const UtxoSet& set, const std::vector<uint8_t>& lock);
// Sum of every coin, the unspendable genesis coins included.
Amount total_supply(const UtxoSet& set);
