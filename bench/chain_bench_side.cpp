// Branches that cannot win, sent by the hundred: 300 blocks of about 1 MB each on a branch forking at height 1 of a
// 1,000-block chain loaded as the node loads it. The figure is the resident memory they add, with side-branch
// blocks kept in the node's unnamed side file (arg 1, the node's way) and in memory (arg 0, for contrast). Side
// blocks are stored without their transactions being checked, so each carries one output of junk; each is mined
// for real, outside the figure.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "chain/files.h"
#include "scale_fixture.h"

namespace {

constexpr int kSideBlocks = 300;
constexpr size_t kJunkBytes = 990'000;
// The bound the node must hold: 300 such blocks may add at most this much.
constexpr double kBoundBytes = 64.0 * 1024 * 1024;

PowScratchpad& side_pad() {
  static PowScratchpad p;
  return p;
}

void BM_SideBranchFloodMemory(benchmark::State& state) {
  const ScaleFixture& f = scale_fixture(1'000);
  const bool aside = state.range(0) == 1;
  const std::string dir = "/tmp/kalto_side_bench_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string file = dir + "/chain.dat";
  if (!save_chain(file, f.chain)) state.SkipWithError("cannot write the chain file");
  for (auto _ : state) {
    ChainState c(regtest_params());
    if (!load_chain(file, &c, ChainStorage::Disk)) state.SkipWithError("load failed");
    if (aside && !c.keep_side_blocks_in(dir)) state.SkipWithError("no side file");
    Transaction junk;
    junk.inputs.push_back(TxIn{OutPoint{Hash32{1}, 0}, std::vector<uint8_t>(96, 0), 0xFFFFFFFFu});
    junk.outputs.push_back(TxOut{1, std::vector<uint8_t>(kJunkBytes, 0x5A)});
    // One block first, so the allocator has met a block's worth of buffers before the figure starts.
    Hash32 parent = c.id_at(1);
    uint64_t time = c.header_at(1).time;
    auto next_block = [&] {
      time += 60;
      Block b = scale_mined_block(c, parent, time, {junk}, 0, 0x51, side_pad());
      std::string reason;
      if (!c.accept_block(b, side_pad(), static_cast<int64_t>(time), &reason)) state.SkipWithError(reason.c_str());
      parent = block_id(b.header, side_pad());
    };
    next_block();
    const uint64_t before = resident_bytes();
    for (int i = 1; i < kSideBlocks; ++i) next_block();
    const double grown = static_cast<double>(resident_bytes()) - static_cast<double>(before);
    state.counters["blocks"] = kSideBlocks;
    state.counters["block_MB"] = static_cast<double>(block_size(c.find(parent)->block())) / 1e6;
    state.counters["grown_MB"] = grown / 1e6;
    state.counters["grown_over_bound"] = grown / kBoundBytes;
    state.counters["tip_height"] = static_cast<double>(c.tip_height());
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SideBranchFloodMemory)->Arg(1)->Arg(0)->ArgName("side_file")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
