// Accepting a full block of one-input payments with its signatures verified on a pool of one worker against a pool
// of two, timed in the same run: speedup is the median over the iterations of the one-worker time over the
// two-worker time. The process's signature cache is emptied before every timed accept, so every signature is
// really verified.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "full_block.h"
#include "chain/chainstate.h"
#include "chain/check_pool.h"
#include "chain/params.h"
#include "chain/sig_cache.h"
#include "crypto/pow.h"

namespace {

PowScratchpad& par_pad() {
  static PowScratchpad p;
  return p;
}

void BM_AcceptFullBlockOneVsTwoWorkers(benchmark::State& state) {
  const ChainParams& p = regtest_params();
  const ChainState& base = full_block().base;
  const Block& b = full_block().block;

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
