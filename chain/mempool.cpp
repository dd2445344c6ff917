#include "chain/mempool.h"

#include <algorithm>

#include "chain/params.h"

namespace {

bool fail(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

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
  if (fee < relay_min_fee(tx_size(tx))) return fail(reason, "fee below relay minimum");
  for (const TxIn& in : tx.inputs) {
    if (pool.spent.count(in.prevout) != 0) return fail(reason, "input already spent by a pooled tx");
  }
  for (const TxIn& in : tx.inputs) pool.spent.insert(in.prevout);
  pool.txs.push_back(tx);
  return true;
}

void remove_confirmed(Mempool& pool, const std::vector<Transaction>& block_txs) {
  std::set<Hash32, HashLess> confirmed;
  for (const Transaction& tx : block_txs) confirmed.insert(txid(tx));
  std::vector<Transaction> kept;
  std::set<OutPoint> spent;
  for (Transaction& tx : pool.txs) {
    if (confirmed.count(txid(tx)) != 0) continue;
    for (const TxIn& in : tx.inputs) spent.insert(in.prevout);
    kept.push_back(std::move(tx));
  }
  pool.txs = std::move(kept);
  pool.spent = std::move(spent);
}

std::vector<Transaction> select_for_block(const ChainParams& p, const Mempool& pool, const UtxoSet& utxo, uint64_t height,
                                          size_t budget, Amount* fees) {
  std::vector<Candidate> candidates;
  for (size_t i = 0; i < pool.txs.size(); ++i) {
    Amount fee = 0;
    if (!check_tx(p, pool.txs[i], utxo, height, &fee, nullptr)) continue;
    size_t size = tx_size(pool.txs[i]);
    candidates.push_back(Candidate{i, fee, size, static_cast<double>(fee) / static_cast<double>(size)});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.rate != b.rate) return a.rate > b.rate;
    if (a.fee != b.fee) return a.fee > b.fee;
    return a.size < b.size;
  });

  std::vector<Transaction> chosen;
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
