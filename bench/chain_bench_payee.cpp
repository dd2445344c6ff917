// The wallet's never-seen check (chain_pays_to) on the 100k-block chain, loaded as the wallet loads it: the one
// pass it makes for an address no block pays, next to what every transfer already pays to load chain.dat and to
// the plain form that decodes every block. Times are taken in one run, so the ratios hold on a busy machine.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scale_fixture.h"
#include "chain/files.h"
#include "chain/params.h"
#include "wallet_app/recipient.h"

namespace {

constexpr uint64_t kBlocks = 100'000;

template <typename Fn>
double milliseconds(Fn fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void BM_NeverSeenCheck(benchmark::State& state) {
  const ScaleFixture& f = scale_fixture(kBlocks);
  const std::string name = "/tmp/kalto_payee_bench_" + std::to_string(::getpid()) + ".dat";
  if (!save_chain(name, f.chain)) std::abort();
  std::array<uint8_t, 32> nobody;
  nobody.fill(0x5C);
  std::array<uint8_t, 32> busy;
  std::copy(f.keys[3].addr.begin(), f.keys[3].addr.end(), busy.begin());

  double load_ms = 0, scan_ms = 0, found_ms = 0, decode_all_ms = 0;
  for (auto _ : state) {
    ChainState chain(regtest_params());
    load_ms = milliseconds([&] {
      if (!load_chain(name, &chain)) std::abort();
    });
    scan_ms = milliseconds([&] { benchmark::DoNotOptimize(chain_pays_to(chain, nobody)); });
    found_ms = milliseconds([&] { benchmark::DoNotOptimize(chain_pays_to(chain, busy)); });
    decode_all_ms = milliseconds([&] {
      size_t outputs = 0;
      for (uint64_t h = 0; h <= chain.tip_height(); ++h) {
        for (const Transaction& tx : chain.block_at(h).txs) outputs += tx.outputs.size();
      }
      benchmark::DoNotOptimize(outputs);
    });
  }
  std::remove(name.c_str());
  state.counters["blocks"] = static_cast<double>(f.chain.tip_height());
  state.counters["load_ms"] = load_ms;
  state.counters["never_seen_ms"] = scan_ms;
  state.counters["paid_early_ms"] = found_ms;
  state.counters["decode_all_ms"] = decode_all_ms;
  state.counters["never_seen_per_load"] = scan_ms / load_ms;
  state.counters["never_seen_per_decode_all"] = scan_ms / decode_all_ms;
}
BENCHMARK(BM_NeverSeenCheck)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
