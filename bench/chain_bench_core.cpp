// The chain state at scale, on the shared long-chain fixture: accepting one block of payments at the tip of 1k and
// 100k blocks, a one-block reorganisation at 100k, and the resident memory a loaded 100k chain takes against its
// chain.dat. Proof of work is mined outside the timing, and the one id hash accept_block computes per block is taken
// from its memo (see timed_accept) and timed on its own, so the figures are the state's own work (manual time).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "chain/files.h"
#include "scale_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

PowScratchpad& core_pad() {
  static PowScratchpad p;
  return p;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

Block payments_block(const ScaleFixture& f, const ChainState& c, const Hash32& parent, uint64_t time, uint8_t tag,
                     size_t* next) {
  return scale_payments_block(f, c, parent, time, tag, next, core_pad());
}

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Per-iteration figures, reported as medians: the machine is shared, so a mean moves with every stray process.
struct Samples {
  std::vector<double> net, pow;
  static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  }
};

// CPU seconds of accept_block without its one id hash. The header is offered alone first: accept_block hashes it,
// remembers the id and turns it away ("missing coinbase") with nothing changed, so the timed call finds the id in
// its memo. Timing the hash inside and subtracting it would leave the state's work as the difference of two
// figures a hundred times its size. The hash is timed on its own for the record.
double timed_accept(ChainState& c, const Block& b, benchmark::State& state, Samples* s) {
  std::string reason;
  const int64_t now = static_cast<int64_t>(b.header.time) + 3600;
  Block header_only;
  header_only.header = b.header;
  if (c.accept_block(header_only, core_pad(), now, &reason) || reason != "missing coinbase") {
    state.SkipWithError(("header alone: " + reason).c_str());
  }
  const double t0 = thread_seconds();
  const bool ok = c.accept_block(b, core_pad(), now, &reason);
  const double accept = thread_seconds() - t0;
  if (!ok) state.SkipWithError(reason.c_str());
  if (s != nullptr) {
    const double t1 = thread_seconds();
    benchmark::DoNotOptimize(block_id(b.header, core_pad()));
    s->pow.push_back(thread_seconds() - t1);
    s->net.push_back(accept);
  }
  return accept;
}

constexpr int kRounds = 100;

// Blocks of payments, each on the one before, from the fixture's tip.
std::vector<Block> tip_blocks(const ScaleFixture& f) {
  std::vector<Block> blocks;
  ChainState scratch = f.chain;
  size_t next = 0;
  std::string reason;
  while (blocks.size() < kRounds + 1) {
    const uint64_t t = scratch.header_at(scratch.tip_height()).time + 60;
    blocks.push_back(payments_block(f, scratch, scratch.tip_id(), t, 0x41, &next));
    // A refused block leaves the fixture measuring something else.
    if (!scratch.accept_block(blocks.back(), core_pad(), static_cast<int64_t>(t) + 3600, &reason)) std::abort();
  }
  return blocks;
}

// Per round a sibling of the tip, stored on a side branch, and its child, which makes that branch heavier: one
// block off, two on.
std::vector<std::pair<Block, Block>> reorg_rounds(const ScaleFixture& f) {
  std::vector<std::pair<Block, Block>> rounds;
  ChainState scratch = f.chain;
  size_t next = 0;
  std::string reason;
  while (rounds.size() < kRounds + 1) {
    const uint64_t t = scratch.header_at(scratch.tip_height()).time;
    Block sibling = payments_block(f, scratch, scratch.id_at(scratch.tip_height() - 1), t + 1, 0x51, &next);
    if (!scratch.accept_block(sibling, core_pad(), static_cast<int64_t>(t) + 3600, &reason)) std::abort();
    Block child = payments_block(f, scratch, block_id(sibling.header, core_pad()), t + 61, 0x52, &next);
    if (!scratch.accept_block(child, core_pad(), static_cast<int64_t>(t) + 3600, &reason)) std::abort();
    rounds.emplace_back(std::move(sibling), std::move(child));
  }
  return rounds;
}

// One round each of: a block at the tip of 1k blocks, at the tip of 100k, and a one-block reorganisation at 100k,
// interleaved so the three see the same machine. The iteration time is the 100k accept; the counters give each
// figure's median less its id hash (net_*) and the ratios.
void BM_CoreAcceptAndReorganiseAtScale(benchmark::State& state) {
  const ScaleFixture& small = scale_fixture(1'000);
  const ScaleFixture& large = scale_fixture(static_cast<uint64_t>(state.range(0)));
  const std::vector<Block> small_blocks = tip_blocks(small);
  const std::vector<Block> large_blocks = tip_blocks(large);
  const std::vector<std::pair<Block, Block>> rounds = reorg_rounds(large);
  ChainState s = small.chain, l = large.chain, r = large.chain;
  std::string reason;
  // The first append after a copy grows the state's arrays: not measured.
  timed_accept(s, small_blocks[0], state, nullptr);
  timed_accept(l, large_blocks[0], state, nullptr);
  if (!r.accept_block(rounds[0].first, core_pad(), INT64_MAX / 2, &reason)) state.SkipWithError(reason.c_str());
  timed_accept(r, rounds[0].second, state, nullptr);
  Samples at_small, at_large, reorg;
  size_t i = 1;
  for (auto _ : state) {
    timed_accept(s, small_blocks[i], state, &at_small);
    state.SetIterationTime(timed_accept(l, large_blocks[i], state, &at_large));
    const uint64_t tip = r.tip_height();
    if (!r.accept_block(rounds[i].first, core_pad(), INT64_MAX / 2, &reason)) state.SkipWithError(reason.c_str());
    timed_accept(r, rounds[i].second, state, &reorg);
    if (r.tip_height() != tip + 1) state.SkipWithError("no reorganisation");
    ++i;
  }
  const double n_small = Samples::median(at_small.net), n_large = Samples::median(at_large.net);
  const double n_reorg = Samples::median(reorg.net);
  state.counters["pow_us"] = Samples::median(at_large.pow) * 1e6;
  state.counters["net_1k_us"] = n_small * 1e6;
  state.counters["net_100k_us"] = n_large * 1e6;
  state.counters["net_reorg_100k_us"] = n_reorg * 1e6;
  state.counters["100k_over_1k"] = n_large / n_small;
  state.counters["reorg_over_accept"] = n_reorg / n_large;
  state.counters["txs"] = static_cast<double>(large_blocks[1].txs.size());
}
BENCHMARK(BM_CoreAcceptAndReorganiseAtScale)
    ->Arg(100'000)
    ->ArgName("blocks")
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(kRounds);
// By hand at another length (KALTO_SCALE_BLOCKS, such as 1000000), with the same counters; "100k" in their names
// then stands for that length.
const bool registered_by_hand = [] {
  if (const uint64_t n = scale_blocks_from_env()) {
    benchmark::RegisterBenchmark("BM_CoreAcceptAndReorganiseAtScale", BM_CoreAcceptAndReorganiseAtScale)
        ->Arg(static_cast<int64_t>(n))
        ->ArgName("blocks")
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(kRounds);
  }
  return true;
}();

// Resident memory and heap bytes taken by loading a 100k-block chain.dat, against the file's size; the undo records
// and the UTXO set are counted apart. Arg 1 loads as the node does (blocks read back from the file on demand), arg 0
// as the wallet program does (a copy of every block in memory).
void BM_CoreLoadedChainMemory(benchmark::State& state) {
  const ScaleFixture& f = scale_fixture(static_cast<uint64_t>(state.range(0)));
  const ChainStorage storage = state.range(1) == 1 ? ChainStorage::Disk : ChainStorage::Memory;
  const std::string name = "/tmp/kalto_core_bench_" + std::to_string(::getpid()) + ".dat";
  const double file = static_cast<double>(encode_chain_file(f.chain).size());
  if (!save_chain(name, f.chain)) state.SkipWithError("cannot write the chain file");
  for (auto _ : state) {
    malloc_trim(0);
    const uint64_t before = resident_bytes();
    const size_t heap_before = mallinfo2().uordblks + mallinfo2().hblkhd;
    ChainState loaded(regtest_params());
    const auto t0 = Clock::now();
    if (!load_chain(name, &loaded, storage)) state.SkipWithError("load failed");
    state.SetIterationTime(seconds_since(t0));
    malloc_trim(0);  // as the node does after loading
    const uint64_t after = resident_bytes();
    const double heap = static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd - heap_before);
    const double grown = static_cast<double>(after - before);
    const double utxo = static_cast<double>(loaded.utxo.memory_bytes());
    const double undo = static_cast<double>(loaded.undo_bytes());
    state.counters["file_MB"] = file / 1e6;
    state.counters["resident_MB"] = grown / 1e6;
    state.counters["ratio"] = grown / file;
    state.counters["heap_MB"] = heap / 1e6;
    state.counters["heap_ratio"] = heap / file;
    state.counters["undo_MB"] = undo / 1e6;
    state.counters["utxo_MB"] = utxo / 1e6;
    // Heap bytes in use are the figure to read when other benchmarks ran first and left freed pages to reuse.
    state.counters["heap_ratio_less_utxo_undo"] = (heap - utxo - undo) / file;
  }
  std::remove(name.c_str());
}
BENCHMARK(BM_CoreLoadedChainMemory)
    ->Args({100'000, 1})
    ->Args({100'000, 0})
    ->ArgNames({"blocks", "on_disk"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace
