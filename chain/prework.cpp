#include "chain/prework.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_map>
#include <utility>

#include "chain/check_pool.h"
#include "chain/sig_cache.h"
#include "chain/utxo.h"
#include "crypto/ed25519.h"
#include "crypto/ed25519_batch.h"

namespace {

// Jobs of a batch are this many transactions, so the pool's bookkeeping stays small beside the work.
constexpr size_t kTxsPerJob = 32;
// Signatures are verified eight at a time where the processor allows, so their jobs are whole multiples of eight.
constexpr size_t kSigsPerJob = 4 * ED25519_BATCH_LANES;
// Addresses are one short hash each, so their slices are longer.
constexpr size_t kAddrsPerSlice = 64;

size_t slices_of(size_t n, size_t per) { return (n + per - 1) / per; }

struct OutPointHash {
  size_t operator()(const OutPoint& o) const {
    uint64_t v = 0;
    std::memcpy(&v, o.txid.data(), sizeof v);
    return static_cast<size_t>(v ^ (uint64_t{o.index} * 0x9E3779B97F4A7C15ull));
  }
};

// The transaction whose inputs include input k of the prework (counted over every transaction).
size_t tx_of_input(const BlockPrework& w, size_t k) {
  return static_cast<size_t>(std::upper_bound(w.first_input.begin(), w.first_input.end(), k) - w.first_input.begin()) -
         1;
}

}  // namespace

size_t start_prework(const Transaction* txs, size_t count, BlockPrework* w) {
  w->ids.assign(count, Hash32{});
  w->digests.assign(count, Hash32{});
  w->first_input.resize(count);
  size_t inputs = 0;
  for (size_t t = 0; t < count; ++t) {
    w->first_input[t] = inputs;
    inputs += txs[t].inputs.size();
  }
  w->addrs.resize(inputs);
  w->addr_known.assign(inputs, 0);
  return slices_of(count, kTxsPerJob) + slices_of(inputs, kAddrsPerSlice);
}

void fill_prework(const Transaction* txs, size_t s, BlockPrework* w) {
  const size_t count = w->ids.size();
  const size_t tx_slices = slices_of(count, kTxsPerJob);
  if (s < tx_slices) {
    const size_t end = std::min(count, (s + 1) * kTxsPerJob);
    for (size_t t = s * kTxsPerJob; t < end; ++t) {
      w->ids[t] = txid(txs[t]);
      w->digests[t] = signing_digest(txs[t]);
    }
    return;
  }
  const size_t lo = (s - tx_slices) * kAddrsPerSlice;
  const size_t hi = std::min(w->addrs.size(), lo + kAddrsPerSlice);
  size_t t = tx_of_input(*w, lo);
  for (size_t k = lo; k < hi; ++k) {
    while (k >= w->first_input[t] + txs[t].inputs.size()) ++t;
    const TxIn& in = txs[t].inputs[k - w->first_input[t]];
    if (in.unlock.size() != 96) continue;
    address_from_public_key(w->addrs[k].data(), in.unlock.data() + 64);
    w->addr_known[k] = 1;
  }
}

PreparedBatch prepare_checks(const UtxoSet& set, const Transaction* txs, size_t count, size_t first, CheckPool& pool,
                             const BlockPrework* given) {
  PreparedBatch batch;
  batch.given = given;
  if (given == nullptr) {
    const size_t slices = start_prework(txs, count, &batch.own);
    pool.run(slices, [&](size_t s) { fill_prework(txs, s, &batch.own); });
  }
  const BlockPrework& w = batch.work();
  const size_t n = count - std::min(first, count);
  const size_t begin = first < count ? w.first_input[first] : w.addrs.size();
  const size_t total = w.addrs.size() - begin;
  batch.verified.assign(w.addrs.size(), 0);

  // Marks input k for verification when lock, its coin's, is its key's address.
  std::vector<uint8_t> wanted(w.addrs.size(), 0);
  auto verify = [&](size_t, size_t k, LockView lock) {
    if (lock.size() != 32 || !std::equal(lock.begin(), lock.end(), w.addrs[k].begin())) return;
    wanted[k] = 1;
  };
  // Verifies the marked inputs together, in jobs of whole groups of eight so the vector lanes stay full.
  auto verify_marked = [&] {
    std::vector<Ed25519Check> checks;
    std::vector<size_t> where;
    for (size_t k = begin, t = std::min(first, count); k < w.addrs.size(); ++k) {
      while (k >= w.first_input[t] + txs[t].inputs.size()) ++t;
      if (!wanted[k]) continue;
      const TxIn& in = txs[t].inputs[k - w.first_input[t]];
      checks.push_back({in.unlock.data(), in.unlock.data() + 64, w.digests[t].data(), w.digests[t].size()});
      where.push_back(k);
    }
    std::vector<uint8_t> ok(checks.size(), 0);
    pool.run(slices_of(checks.size(), kSigsPerJob), [&](size_t job) {
      const size_t lo = job * kSigsPerJob;
      cached_ed25519_verify_batch(checks.data() + lo, std::min(kSigsPerJob, checks.size() - lo), ok.data() + lo);
    });
    for (size_t m = 0; m < where.size(); ++m) batch.verified[where[m]] = ok[m];
  };

  // First the inputs whose coin is in set; those spending an output of the batch itself are marked and looked up
  // afterwards, so the common block that spends only older coins needs no map of its own outputs.
  std::vector<uint8_t> later(w.addrs.size(), 0);
  std::atomic<size_t> later_count{0};
  pool.run(slices_of(total, kInputsPerJob), [&](size_t job) {
    const size_t lo = begin + job * kInputsPerJob;
    const size_t hi = std::min(w.addrs.size(), lo + kInputsPerJob);
    size_t t = tx_of_input(w, lo);
    for (size_t k = lo; k < hi; ++k) {
      while (k >= w.first_input[t] + txs[t].inputs.size()) ++t;
      if (!w.addr_known[k]) continue;
      const TxIn& in = txs[t].inputs[k - w.first_input[t]];
      auto it = set.find(in.prevout);
      if (it != set.end()) {
        verify(t, k, it->second.lock);
      } else if (n > 1) {
        later[k] = 1;
        later_count.fetch_add(1, std::memory_order_relaxed);
      }
    }
  });
  if (later_count.load(std::memory_order_relaxed) == 0) {
    verify_marked();
    return batch;
  }

  // Outputs of the batch by outpoint: (index of the transaction that makes it, its lock).
  std::unordered_map<OutPoint, std::pair<size_t, LockView>, OutPointHash> made;
  for (size_t t = first; t < count; ++t) {
    for (size_t o = 0; o < txs[t].outputs.size(); ++o) {
      const std::vector<uint8_t>& lock = txs[t].outputs[o].lock;
      made.emplace(OutPoint{w.ids[t], static_cast<uint32_t>(o)}, std::make_pair(t, LockView(lock.data(), lock.size())));
    }
  }
  std::vector<std::pair<size_t, size_t>> rest;  // (transaction, input k)
  for (size_t t = first; t < count; ++t) {
    for (size_t k = w.first_input[t]; k < w.first_input[t] + txs[t].inputs.size(); ++k) {
      if (later[k]) rest.emplace_back(t, k);
    }
  }
  pool.run(slices_of(rest.size(), kInputsPerJob), [&](size_t job) {
    const size_t end = std::min(rest.size(), (job + 1) * kInputsPerJob);
    for (size_t r = job * kInputsPerJob; r < end; ++r) {
      const auto [t, k] = rest[r];
      auto m = made.find(txs[t].inputs[k - w.first_input[t]].prevout);
      if (m != made.end() && m->second.first < t) verify(t, k, m->second.second);
    }
  });
  verify_marked();
  return batch;
}
