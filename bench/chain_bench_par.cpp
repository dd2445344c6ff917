// Accepting a full block of one-input payments with its signatures verified on a pool of one worker against a pool
// of two, timed in the same run: speedup is the median over the iterations of the one-worker time over the
// two-worker time. The process's signature cache is emptied before every timed accept, so every signature is
// really verified.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/check_pool.h"
#include "chain/params.h"
#include "chain/sig_cache.h"
#include "chain/template.h"
#include "crypto/ed25519.h"
#include "crypto/pow.h"

namespace {

PowScratchpad& par_pad() {
  static PowScratchpad p;
  return p;
}

OutPoint par_coin(uint32_t i) {
  Hash32 id{};
  id[0] = static_cast<uint8_t>(i);
  id[1] = static_cast<uint8_t>(i >> 8);
  id[2] = static_cast<uint8_t>(i >> 16);
  id[31] = 0xD0;
  return OutPoint{id, 0};
}

void BM_AcceptFullBlockOneVsTwoWorkers(benchmark::State& state) {
  const ChainParams& p = regtest_params();
  std::array<uint8_t, 32> seed{};
  seed.fill(3);
  const KeyPair kp(seed.data());
  std::vector<uint8_t> addr(32);
  address_from_public_key(addr.data(), kp.public_key.data());

  // As many signed one-input payments with change (233 bytes each) as fit in one block with the header and coinbase.
  ChainState base(p);
  std::vector<Transaction> txs;
  Amount fees = 0;
  for (size_t size = HEADER_SIZE + 3 + 104; size + 233 <= MAX_BLOCK_SIZE; size += 233) {
    const OutPoint from = par_coin(static_cast<uint32_t>(txs.size()));
    base.utxo[from] = Coin{10 * COIN, addr, 0, false};
    Transaction tx;
    tx.inputs.push_back(TxIn{from, {}, 0xFFFFFFFFu});
    tx.outputs.push_back(TxOut{COIN, std::vector<uint8_t>(32, 0xEE)});
    tx.outputs.push_back(TxOut{9 * COIN - 30'000, addr});
    const Hash32 d = signing_digest(tx);
    tx.inputs[0].unlock.assign(96, 0);
    ed25519_sign(tx.inputs[0].unlock.data(), seed.data(), kp.public_key.data(), d.data(), d.size());
    std::copy(kp.public_key.begin(), kp.public_key.end(), tx.inputs[0].unlock.begin() + 64);
    txs.push_back(std::move(tx));
    fees += 30'000;
  }
  Block b;
  b.header.prev = base.tip_id();
  b.header.time = p.genesis_time + 60;
  b.header.bits = base.next_bits_for_tip();
  b.txs.push_back(make_coinbase(1, block_subsidy(1) + fees, std::vector<uint8_t>(32, 9)));
  for (Transaction& tx : txs) b.txs.push_back(std::move(tx));
  b.header.merkle_root = block_merkle_root(b);
  search_nonce(b.header, par_pad(), UINT64_MAX);

  CheckPool one(1);
  CheckPool two(2);
  using Clock = std::chrono::steady_clock;
  // Per iteration, the two timings side by side; the figures are medians, as a stray process on this shared
  // machine lands on one accept at a time.
  std::vector<double> ms_one, ms_two, speedups;
  std::string reason;
  for (auto _ : state) {
    double ms[2] = {0, 0};
    for (CheckPool* pool : {&one, &two}) {
      state.PauseTiming();
      ChainState c = base;
      c.set_check_pool(pool);
      sig_cache().clear();
      state.ResumeTiming();
      const auto t0 = Clock::now();
      if (!c.accept_block(b, par_pad(), static_cast<int64_t>(p.genesis_time) + 3600, &reason)) {
        state.SkipWithError(reason.c_str());
        return;
      }
      ms[pool == &one ? 0 : 1] = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      benchmark::DoNotOptimize(c.tip_id());
    }
    ms_one.push_back(ms[0]);
    ms_two.push_back(ms[1]);
    speedups.push_back(ms[0] / ms[1]);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["txs"] = static_cast<double>(b.txs.size() - 1);
  state.counters["one_worker_ms"] = median(ms_one);
  state.counters["two_workers_ms"] = median(ms_two);
  state.counters["speedup"] = median(speedups);
}
BENCHMARK(BM_AcceptFullBlockOneVsTwoWorkers)->Unit(benchmark::kMillisecond)->Iterations(9);

}  // namespace
