// The set of spendable outputs and the single transaction rule (check_tx) used by both blocks and the mempool.
// Checks return false with one fixed reason text and leave the set untouched; apply_tx trusts its input.
#pragma once

#include <array>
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

class CheckPool;

// Removes the prevouts of a non-coinbase (missing ones are ignored) and adds every output at height.
// Checks nothing: only for transactions already checked, coinbases and trusted chain data.
void apply_tx(UtxoSet& set, const Transaction& tx, uint64_t height);

// May a coin created at coin_height be spent in a block at next_height? A coinbase needs maturity blocks between the
// two, other coins none. Written as a difference, so heights near 2^64 cannot wrap a sum into a spendable coin.
bool coin_is_mature(uint64_t coin_height, bool coinbase, uint64_t next_height, uint64_t maturity);

// May tx, placed in a block at height, spend from set? On success *fee = inputs - outputs. On failure *reason is one
// of the fixed texts ("no inputs", "bad signature", ...). fee and reason may be null.
// With a pool of two or more workers, the signatures of a transaction with many inputs are verified on the pool
// first; the verdict and the reason are the same as without one.
bool check_tx(const ChainParams& p, const Transaction& tx, const UtxoSet& set, uint64_t height, Amount* fee,
              std::string* reason, CheckPool* pool = nullptr);

// Checks and applies every transaction of b at height, then bounds and applies the coinbase. Besides check_tx's
// reasons: "fee overflow", "coinbase over-pays subsidy+fees", and "output overwrites an unspent coin" for a
// transaction (the coinbase included) with an output whose outpoint still holds a coin: a repeated txid would
// otherwise replace a coin, and the set would then depend on whether it had been spent in between.
// Requires: b.txs[0] is a coinbase. On failure set is partly modified, so pass a scratch copy.
bool connect_block_txs(const ChainParams& p, UtxoSet& set, const Block& b, uint64_t height, std::string* reason);

// Every block goes into the set in one order, whether it was checked or comes from trusted chain data: its other
// transactions first to last, then its coinbase.
//
// Undo record of one block: a byte string holding, in the order they happened, the coin each input of a
// non-coinbase transaction removed and each coin an output replaced (apply_tx's insert_or_assign; only trusted
// data can replace one). An input that found no coin (trusted data only) is recorded as such, so there is one entry
// per input. An empty record stands for a block that spent and replaced nothing.
//
// Applies b at height in that order like apply_tx on each transaction, appending b's undo record to *undo. Checks
// nothing: for trusted chain data (and for putting back blocks that connected before).
void apply_block(UtxoSet& set, const Block& b, uint64_t height, std::vector<uint8_t>* undo);

// connect_block_txs on the live set: the same checks with the same reasons in the same order. On success appends
// b's undo record to *undo; on failure set and *undo are exactly as they were.
// With a pool, the signatures of every transaction are verified on it before the ordered checks run (which then find
// the good ones in the signature cache); the verdict, the reason, set and *undo come out exactly as without one.
bool connect_block(const ChainParams& p, UtxoSet& set, const Block& b, uint64_t height, std::vector<uint8_t>* undo,
                   std::string* reason, CheckPool* pool = nullptr);

// What the checks of a block's transactions compute from the block alone, before any coin or signature is looked
// at: every transaction's id (the merkle root's leaves) and signing digest, and the address of every input's public
// key. Filled in slices that are independent of each other, so its hashing can be spread over workers. No signature
// is verified to fill it, so it may be filled before the block's proof of work is checked.
struct BlockPrework {
  std::vector<Hash32> ids;                       // txid of each transaction, in block order
  std::vector<Hash32> digests;                   // signing_digest of each transaction
  std::vector<size_t> first_input;               // per transaction: where its inputs start in addrs
  std::vector<std::array<uint8_t, 32>> addrs;    // per input of every transaction, in block order
  std::vector<uint8_t> addr_known;               // per input: 1 when its unlock is 96 bytes and addrs holds its key's
                                                 // address, else 0
};

// Sizes *w for the count transactions at txs (hashing nothing yet) and returns how many slices fill it.
size_t start_prework(const Transaction* txs, size_t count, BlockPrework* w);
// Fills slice s (< the count start_prework returned) of *w from the same transactions. Slices touch disjoint parts
// of *w and may run at the same time.
void fill_prework(const Transaction* txs, size_t s, BlockPrework* w);

// connect_block with prework filled completely from b's transactions: with a pool, the ids, digests and addresses are
// taken from it instead of computed again; the verdict, the reason, set and *undo come out exactly as without it.
// Without a pool prework is not read.
bool connect_block(const ChainParams& p, UtxoSet& set, const Block& b, uint64_t height, std::vector<uint8_t>* undo,
                   std::string* reason, CheckPool* pool, const BlockPrework* prework);

// Puts set back as it was before b was applied with the undo record [undo, undo + size). Requires: b is the last
// block applied to set, and the record is b's.
void disconnect_block(UtxoSet& set, const Block& b, const uint8_t* undo, size_t size);

// The coins an undo record says its block spent, one per input of the non-coinbase transactions in block order. An
// input that found no coin (possible only in trusted chain data) gives Coin{}: amount 0, empty lock, height 0, not a
// coinbase.
BlockUndo spent_coins(const uint8_t* undo, size_t size);

// Sum of the coins whose lock equals lock exactly.
Amount balance_of(const UtxoSet& set, const std::vector<uint8_t>& lock);
// Sum of every coin, the unspendable genesis coins included.
Amount total_supply(const UtxoSet& set);
