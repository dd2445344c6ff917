// Unconfirmed transactions in acceptance order plus the outputs they spend, and the choice of them for a block.
// Admission returns false with one fixed reason and leaves the pool unchanged.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/primitives.h"
#include "chain/utxo.h"

constexpr size_t MEMPOOL_CAPACITY = 5'000;
constexpr Amount MIN_RELAY_FEE = 10'000;
constexpr Amount RELAY_FEE_PER_BYTE = 100;
// Bytes for the selected transactions alone; the rest of 1,000,000 is room for header, counts and coinbase.
constexpr size_t TEMPLATE_TX_BUDGET = 995'904;

// What admission learnt about a pooled transaction. Its id, size and fee cannot change while it waits (an outpoint
// always names the same output); whether its inputs are still unspent and mature can, after a block or a
// reorganisation, and is asked of the UTXO set again each time.
struct PoolEntry {
  Hash32 id{};
  size_t size = 0;     // bytes of serialize_tx
  Amount fee = 0;
  std::vector<Coin> spends;  // the coins its inputs spent at admission, in input order
};

// Invariants: no two pooled transactions spend the same OutPoint; spent = union of their prevouts; at most
// MEMPOOL_CAPACITY transactions. entries holds one PoolEntry per element of txs, in the same order, as long as the
// pool is changed only through accept_to_mempool and remove_confirmed (or replaced whole); a pool whose entries do
// not match txs in number is served by full check_tx runs instead.
struct Mempool {
  std::vector<Transaction> txs;
  std::set<OutPoint> spent;
  std::vector<PoolEntry> entries;
};

// max(MIN_RELAY_FEE, RELAY_FEE_PER_BYTE x size).
Amount relay_min_fee(size_t tx_bytes);

// height = height of the next block. Reasons: "mempool full", any check_tx reason, "fee below relay minimum",
// "input already spent by a pooled tx". reason may be null.
[[nodiscard]] bool accept_to_mempool(const ChainParams& p, Mempool& pool, const Transaction& tx, const UtxoSet& utxo,
                                     uint64_t height, std::string* reason);

// Drops the pooled transactions whose txid is among block_txs; conflicting ones with other txids stay.
void remove_confirmed(Mempool& pool, const std::vector<Transaction>& block_txs);

// Drops the pooled transactions that can no longer go into a block at height (the next block's) on utxo, the
// active chain's set: an input the chain has spent or no longer holds, an input not yet mature, or a coin that
// changed and now fails check_tx. Otherwise a transaction that conflicts with a block would stay for ever, never
// minable, blocking its coins. The rest keep their order, entries and spent outpoints. Returns how many left.
size_t remove_unminable(const ChainParams& p, Mempool& pool, const UtxoSet& utxo, uint64_t height);

// check_tx(p, pool.txs[i], utxo, height, fee, nullptr): the same verdict and fee, but for a pool with its entries
// only the inputs' presence and maturity are looked up again, unless an input's coin no longer matches the one
// admission saw (then check_tx runs). For templates and for listing the pool's fees. Requires: i < pool.txs.size().
[[nodiscard]] bool pooled_tx_passes(const ChainParams& p, const Mempool& pool, size_t i, const UtxoSet& utxo,
                                    uint64_t height, Amount* fee);

// The pooled transactions that pass check_tx (asked through pooled_tx_passes), best fee rate first, that fit in
// budget bytes; *fees = their total.
std::vector<Transaction> select_for_block(const ChainParams& p, const Mempool& pool, const UtxoSet& utxo, uint64_t height,
                                          size_t budget, Amount* fees);
