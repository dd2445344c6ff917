#include "chain/mempool.h"

#include <algorithm>

#include "chain/params.h"
#include "util/failure.h"

namespace {

struct Candidate {
  size_t pos;
  Amount fee;
  size_t size;
  double rate;
};

}  // namespace

Amount relay_min_fee(size_t tx_bytes) { return std::max<Amount>(MIN_RELAY_FEE, RELAY_FEE_PER_BYTE * tx_bytes); }

bool accept_to_mempool(const ChainParams& p, Mempool& pool, const Transaction& tx, const UtxoSet& utxo, uint64_t height,
                       std::string* reason) {
  if (pool.txs.size() >= MEMPOOL_CAPACITY) return fail(reason, "mempool full");
  Amount fee = 0;
  if (!check_tx(p, tx, utxo, height, &fee, reason)) return false;
  const size_t size = tx_size(tx);
  if (fee < relay_min_fee(size)) return fail(reason, "fee below relay minimum");
  for (const TxIn& in : tx.inputs) {
    if (pool.spent.count(in.prevout) != 0) return fail(reason, "input already spent by a pooled tx");
  }
  PoolEntry entry{txid(tx), size, fee, {}};
  entry.spends.reserve(tx.inputs.size());
  for (const TxIn& in : tx.inputs) entry.spends.push_back(utxo.at(in.prevout));  // check_tx found every one
  for (const TxIn& in : tx.inputs) pool.spent.insert(in.prevout);
  pool.txs.push_back(tx);
  pool.entries.push_back(std::move(entry));
  return true;
}

namespace {

// Keeps, in their order, the pooled transactions for which drop(i) is false, with their entries, and rebuilds the
// spent outpoints from them; returns how many left.
template <typename Drop>
size_t keep_pooled(Mempool& pool, Drop drop) {
  const bool in_step = pool.entries.size() == pool.txs.size();
  std::vector<Transaction> kept;
  std::vector<PoolEntry> kept_entries;
  std::set<OutPoint> spent;
  for (size_t i = 0; i < pool.txs.size(); ++i) {
    if (drop(i)) continue;
    Transaction& tx = pool.txs[i];
    for (const TxIn& in : tx.inputs) spent.insert(in.prevout);
    kept.push_back(std::move(tx));
    if (in_step) kept_entries.push_back(std::move(pool.entries[i]));
  }
  const size_t gone = pool.txs.size() - kept.size();
  pool.txs = std::move(kept);
  pool.spent = std::move(spent);
  // Entries out of step stay out of step (none at all), so they are never taken for another transaction's.
  pool.entries = std::move(kept_entries);
  return gone;
}

}  // namespace

void remove_confirmed(Mempool& pool, const std::vector<Transaction>& block_txs) {
  std::set<Hash32, HashLess> confirmed;
  for (const Transaction& tx : block_txs) confirmed.insert(txid(tx));
  const bool in_step = pool.entries.size() == pool.txs.size();
  keep_pooled(pool, [&](size_t i) { return confirmed.count(in_step ? pool.entries[i].id : txid(pool.txs[i])) != 0; });
}

size_t remove_unminable(const ChainParams& p, Mempool& pool, const UtxoSet& utxo, uint64_t height) {
  // Judged before anything moves: pooled_tx_passes reads the pool as it stands.
  std::vector<uint8_t> drop(pool.txs.size());
  for (size_t i = 0; i < pool.txs.size(); ++i) drop[i] = !pooled_tx_passes(p, pool, i, utxo, height, nullptr);
  if (std::find(drop.begin(), drop.end(), 1) == drop.end()) return 0;
  return keep_pooled(pool, [&](size_t i) { return drop[i] != 0; });
}

bool pooled_tx_passes(const ChainParams& p, const Mempool& pool, size_t i, const UtxoSet& utxo, uint64_t height,
                      Amount* fee) {
  const Transaction& tx = pool.txs[i];
  if (pool.entries.size() != pool.txs.size()) return check_tx(p, tx, utxo, height, fee, nullptr);
  const PoolEntry& entry = pool.entries[i];
  // Everything check_tx asks of the transaction alone, its signatures included, held at admission. Of what it asks
  // of the coins, only presence and maturity can change for an unchanged coin.
  for (size_t k = 0; k < tx.inputs.size(); ++k) {
    auto it = utxo.find(tx.inputs[k].prevout);
    if (it == utxo.end()) return false;
    const CoinView& coin = it->second;
    if (!coin_is_mature(coin.height, coin.coinbase, height, p.coinbase_maturity)) return false;
    const Coin& seen = entry.spends[k];
    if (coin.amount != seen.amount || coin.lock != seen.lock) return check_tx(p, tx, utxo, height, fee, nullptr);
  }
  if (fee != nullptr) *fee = entry.fee;
  return true;
}

std::vector<Transaction> select_for_block(const ChainParams& p, const Mempool& pool, const UtxoSet& utxo, uint64_t height,
                                          size_t budget, Amount* fees) {
  std::vector<Candidate> candidates;
  candidates.reserve(pool.txs.size());
  for (size_t i = 0; i < pool.txs.size(); ++i) {
    Amount fee = 0;
    if (!pooled_tx_passes(p, pool, i, utxo, height, &fee)) continue;
    const size_t size = pool.entries.size() == pool.txs.size() ? pool.entries[i].size : tx_size(pool.txs[i]);
    candidates.push_back(Candidate{i, fee, size, static_cast<double>(fee) / static_cast<double>(size)});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    if (a.fee != b.fee) return a.fee > b.fee;
    return a.size < b.size;
  });

  std::vector<Transaction> chosen;
  chosen.reserve(candidates.size());
  size_t used = 0;
  Amount total = 0;
  for (const Candidate& c : candidates) {
    // A candidate that does not fit is skipped, not the end: a later, smaller one may still fit.
    if (used + c.size > budget) continue;
    chosen.push_back(pool.txs[c.pos]);
    used += c.size;
    total += c.fee;
  }
  if (fees != nullptr) *fees = total;
  return chosen;
}
