// The plain block selection the fast one must reproduce exactly: every pooled transaction re-checked in full with
// check_tx, candidates sorted by fee rate, then fee, then size, taken while they fit.
#pragma once

#include <algorithm>
#include <vector>

#include "chain/mempool.h"

namespace chaintest {

inline std::vector<Transaction> reference_select(const ChainParams& p, const Mempool& pool, const UtxoSet& utxo,
                                                 uint64_t height, size_t budget, Amount* fees) {
  struct Candidate {
    size_t pos;
    Amount fee;
    size_t size;
    double rate;
  };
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
    if (used + c.size > budget) continue;
    chosen.push_back(pool.txs[c.pos]);
    used += c.size;
    total += c.fee;
  }
  if (fees != nullptr) *fees = total;
  return chosen;
}

}  // namespace chaintest
