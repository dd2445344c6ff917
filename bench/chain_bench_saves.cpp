// Saving chain.dat after each accepted block: the bytes written per block against the block's own size, and the
// time of one save on a chain of 1,000 blocks against one of 100,000 (appending must cost the same at both), with
// the whole replacement every block used to get as the reference. Files go to a scratch folder under the current
// directory (a real disk, so the syncs cost what they cost in the node), removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <string>

#include "chain/files.h"
#include "chain/params.h"
#include "chain/primitives.h"
#include "scale_fixture.h"
#include "util/files.h"

namespace {

// The real files, counting the bytes that go through.
class CountingWriter : public FileWriter {
 public:
  uint64_t bytes = 0;
  bool replace(const std::string& name, const std::vector<uint8_t>& b) override {
    bytes += b.size();
    return system_file_writer().replace(name, b);
  }
  bool write_at(const std::string& name, uint64_t offset, const uint8_t* p, size_t n) override {
    bytes += n;
    return system_file_writer().write_at(name, offset, p, n);
  }
  bool truncate(const std::string& name, uint64_t size) override { return system_file_writer().truncate(name, size); }
  bool sync(const std::string& name) override { return system_file_writer().sync(name); }
  bool stamp(const std::string& name, FileStamp* out) override { return system_file_writer().stamp(name, out); }
  bool lock(const std::string& name) override { return system_file_writer().lock(name); }
  void unlock(const std::string& name) override { system_file_writer().unlock(name); }
};

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string tmpl = (std::filesystem::current_path() / "chain_bench_saves_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

const ScratchFolder& scratch() {
  static ScratchFolder folder;
  return folder;
}

// A copy of the fixture chain that grows by blocks shaped like the fixture's own (a coinbase and a few signed
// payments), appended through the trusted path.
struct GrowingChain {
  explicit GrowingChain(uint64_t blocks) : fixture(scale_fixture(blocks)), chain(fixture.chain),
                                           coins(fixture.spendable) {}

  // Appends one block; returns its encoded size.
  size_t grow() {
    const uint64_t h = chain.next_height();
    Block b;
    b.header.prev = chain.tip_id();
    b.header.time = chain.params().genesis_time + 60 * h;
    b.header.bits = chain.next_bits_for_tip();
    std::vector<Transaction> pays;
    for (size_t i = 0; i < SCALE_PAYMENTS_PER_BLOCK && !coins.empty(); ++i) {
      ScaleCoin coin = coins.front();
      coins.pop_front();
      if (coin.amount < 200'000) {  // too small to pay from, as the fixture itself judges
        --i;
        continue;
      }
      pays.push_back(scale_payment(fixture, coin, static_cast<uint32_t>((coin.key + 1) % SCALE_KEYS)));
      const Hash32 id = txid(pays.back());
      for (uint32_t o = 0; o < pays.back().outputs.size(); ++o) {
        coins.push_back(ScaleCoin{OutPoint{id, o}, pays.back().outputs[o].amount, coin.key});
      }
    }
    b.txs.push_back(make_coinbase(h, block_subsidy(h) + SCALE_FEE * pays.size(), fixture.keys[0].addr));
    for (Transaction& tx : pays) b.txs.push_back(std::move(tx));
    b.header.merkle_root = block_merkle_root(b);
    const std::vector<uint8_t> header = serialize_header(b.header);
    chain.append_trusted(b, hash256(header.data(), header.size()));
    return serialize_block(b).size();
  }

  const ScaleFixture& fixture;
  ChainState chain;
  std::deque<ScaleCoin> coins;
};

// One block accepted, one save: bytes to chain.dat per block against the block's size, time per save.
void BM_ChainSave_AppendPerBlock(benchmark::State& state) {
  GrowingChain g(static_cast<uint64_t>(state.range(0)));
  CountingWriter io;
  ChainFileSaver saver(scratch().file("append_" + std::to_string(state.range(0)) + ".dat"), io);
  if (!saver.save(g.chain)) {
    state.SkipWithError("cannot write the chain file");
    return;
  }
  io.bytes = 0;
  uint64_t block_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    block_bytes += g.grow();
    state.ResumeTiming();
    if (!saver.save(g.chain)) state.SkipWithError("save failed");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["written/block"] = static_cast<double>(io.bytes) / n;
  state.counters["block_size"] = static_cast<double>(block_bytes) / n;
  state.counters["extra_bytes/block"] = static_cast<double>(io.bytes - block_bytes) / n;
  state.counters["written/size"] = static_cast<double>(io.bytes) / static_cast<double>(block_bytes);
}
BENCHMARK(BM_ChainSave_AppendPerBlock)->Arg(1'000)->Arg(100'000)->Iterations(100)->Unit(benchmark::kMillisecond);

// The same save as one whole replacement of the file, as every block used to cost.
void BM_ChainSave_WholeFilePerBlock(benchmark::State& state) {
  GrowingChain g(static_cast<uint64_t>(state.range(0)));
  const std::string name = scratch().file("whole_" + std::to_string(state.range(0)) + ".dat");
  uint64_t written = 0;
  for (auto _ : state) {
    state.PauseTiming();
    g.grow();
    state.ResumeTiming();
    const std::vector<uint8_t> image = encode_chain_file(g.chain);
    written += image.size();
    if (!write_file_atomic(name, image)) state.SkipWithError("save failed");
  }
  state.counters["written/block"] = static_cast<double>(written) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ChainSave_WholeFilePerBlock)->Arg(1'000)->Arg(100'000)->Iterations(5)->Unit(benchmark::kMillisecond);

// Appends to a 1,000-block and a 100,000-block chain file in turn, so both see the same disk and the same load:
// time per save on the long chain over time per save on the short one (1.0 = no growth with the chain).
void BM_ChainSave_AppendCostRatio100kTo1k(benchmark::State& state) {
  GrowingChain small(1'000), large(100'000);
  ChainFileSaver small_saver(scratch().file("ratio_1k.dat")), large_saver(scratch().file("ratio_100k.dat"));
  if (!small_saver.save(small.chain) || !large_saver.save(large.chain)) {
    state.SkipWithError("cannot write the chain files");
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration small_time{}, large_time{};
  for (auto _ : state) {
    small.grow();
    large.grow();
    auto t0 = Clock::now();
    const bool a = small_saver.save(small.chain);
    auto t1 = Clock::now();
    const bool b = large_saver.save(large.chain);
    auto t2 = Clock::now();
    if (!a || !b) state.SkipWithError("save failed");
    small_time += t1 - t0;
    large_time += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_1k"] = std::chrono::duration<double, std::milli>(small_time).count() / n;
  state.counters["ms_100k"] = std::chrono::duration<double, std::milli>(large_time).count() / n;
  state.counters["ratio"] = std::chrono::duration<double>(large_time).count() /
                            std::chrono::duration<double>(small_time).count();
}
BENCHMARK(BM_ChainSave_AppendCostRatio100kTo1k)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace
