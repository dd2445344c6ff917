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

// Invariants: no two pooled transactions spend the same OutPoint; spent = union of their prevouts; at most
// MEMPOOL_CAPACITY transactions.
struct Mempool {
  std::vector<Transaction> txs;
  std::set<OutPoint> spent;
};

// max(MIN_RELAY_FEE, RELAY_FEE_PER_BYTE x size).
Amount relay_min_fee(size_t tx_bytes);

// height = height of the next block. Reasons: "mempool full", any check_tx reason, "fee below relay minimum",
// "input already spent by a pooled tx". reason may be null.
bool accept_to_mempool(const ChainParams& p, Mempool& pool, const Transaction& tx, const UtxoSet& utxo, uint64_t height,
                       std::string* reason);

// Drops the pooled transactions whose txid is among block_txs; conflicting ones with other txids stay.
void remove_confirmed(Mempool& pool, const std::vector<Transaction>& block_txs);

// The pooled transactions that pass check_tx, best fee rate first, that fit in budget bytes; *fees = their total.
std::vector<Transaction> select_for_block(const ChainParams& p, const Mempool& pool, const UtxoSet& utxo, uint64_t height,
                                          size_t budget, Amount* fees);
