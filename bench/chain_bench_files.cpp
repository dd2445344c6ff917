// The chain files through the node's own calls, on a long chain.dat loaded as the node loads it (blocks read back
// from the file, the saver adopting the file): the first block submitted after start-up against the ones after it
// (its time against their median, whether the first save appended, and the memory peak around it against the
// resident memory after the load), then rounds of a block submitted at the tip against a one-block reorganisation (a sibling of the tip on a
// side branch, then its child), while another thread sends `info` requests and the longest wait of any is kept.
// Every submit pays its one proof-of-work hash, as an RPC submit does. All figures come from one run, as ratios.
//
// Runs on 20,000 blocks; KALTO_SCALE_BLOCKS=<n> runs it on n blocks instead (1,000,000 by hand: the fixture takes
// minutes and gigabytes):
//   KALTO_SCALE_BLOCKS=1000000 ./build/bench/chain_bench --benchmark_filter=ChainFilesThroughTheNode
// Works in a scratch folder under the current directory, removed at exit.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "chain/files.h"
#include "node/node_state.h"
#include "node/relay.h"
#include "node/rpc_server.h"
#include "scale_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// VmHWM (the peak resident size since the last reset) from /proc/self/status; 0 when unknown.
uint64_t peak_resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) break;
  }
  std::fclose(f);
  return kb * 1024ull;
}

// Starts the peak over from the resident size now.
void reset_peak() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return;
  std::fputs("5", f);
  std::fclose(f);
}

PowScratchpad& node_pad() {
  static PowScratchpad p;
  return p;
}

constexpr int kRounds = 10;
constexpr int kLater = 5;  // blocks after the first, whose median it is set against

class ScratchFolder {
 public:
  ScratchFolder() {
    std::string tmpl = (std::filesystem::current_path() / "chain_bench_node_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ScratchFolder() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sends `info` over and over until stopped, keeping the longest reply time.
class InfoPoller {
 public:
  explicit InfoPoller(NodeState& state) : thread_([this, &state] { run(state); }) {}
  ~InfoPoller() {
    stop_ = true;
    thread_.join();
  }
  // The longest reply time since the last call, once the request in flight has had its reply.
  double take_longest_ms() {
    const uint64_t seen = done_;
    while (done_ < seen + 2) std::this_thread::yield();
    return static_cast<double>(longest_us_.exchange(0)) / 1000.0;
  }

 private:
  void run(NodeState& state) {
    while (!stop_) {
      const auto t0 = Clock::now();
      const std::string reply = handle_rpc_request(state, "info");
      const int64_t us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
      if (reply.rfind("OK ", 0) != 0) std::abort();
      int64_t longest = longest_us_;
      while (us > longest && !longest_us_.compare_exchange_weak(longest, us)) {
      }
      ++done_;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::atomic<bool> stop_{false};
  std::atomic<int64_t> longest_us_{0};
  std::atomic<uint64_t> done_{0};
  std::thread thread_;
};

void BM_ChainFilesThroughTheNode(benchmark::State& state) {
  const uint64_t length = static_cast<uint64_t>(state.range(0));
  const ScaleFixture& f = scale_fixture(length);
  const ScratchFolder folder;
  const std::filesystem::path home = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());  // the node's files are named relative to its folder
  // The files a node that ran here before leaves: its chain and an empty pool.
  if (!save_chain(CHAIN_FILE, f.chain) || !save_mempool(MEMPOOL_FILE, Mempool{})) {
    state.SkipWithError("cannot write chain.dat or mempool.dat");
  }
  const double file_mb = static_cast<double>(std::filesystem::file_size(CHAIN_FILE)) / 1e6;

  for (auto _ : state) {
    // Start-up as the node does it.
    NodeState node(regtest_params());
    if (!load_chain_file(node)) state.SkipWithError("cannot load chain.dat");
    node.chain.set_check_pool(&node.check_pool);
    if (!node.chain.keep_side_blocks_in(".")) state.SkipWithError("no side file");
    (void)load_mempool_file(node);  // the node starts with an empty pool when there is none, and so does this
    FileStamp loaded;
    if (!system_file_writer().stamp(CHAIN_FILE, &loaded)) state.SkipWithError("cannot examine chain.dat");

    // Blocks are mined on the node's own chain just before they are submitted, outside every timing.
    size_t next_coin = 0;
    auto on = [&](const Hash32& parent, uint64_t time, uint8_t tag) {
      return scale_payments_block(f, node.chain, parent, time, tag, &next_coin, node_pad());
    };
    auto tip_time = [&] { return node.chain.header_at(node.chain.tip_height()).time; };
    auto submit = [&](const Block& b) {
      const auto t0 = Clock::now();
      const BlockResult r = process_block(node, b, Origin::Rpc, nullptr);
      const double took = ms_since(t0);
      if (!r.accepted) state.SkipWithError(("refused: " + r.reason).c_str());
      return took;
    };
    Block b = on(node.chain.tip_id(), tip_time() + 60, 0x41);
    const uint64_t resident = resident_bytes();
    reset_peak();
    const double first = submit(b);
    const uint64_t peak = peak_resident_bytes();
    FileStamp after_first;
    system_file_writer().stamp(CHAIN_FILE, &after_first);
    std::vector<double> later;
    for (int i = 0; i < kLater; ++i) later.push_back(submit(on(node.chain.tip_id(), tip_time() + 60, 0x41)));
    const double second = median(later);

    std::vector<double> tip, side, reorg;
    double info_tip = 0, info_reorg = 0;
    {
      InfoPoller poller(node);
      for (int round = 0; round < kRounds; ++round) {
        b = on(node.chain.tip_id(), tip_time() + 60, 0x41);
        poller.take_longest_ms();
        tip.push_back(submit(b));
        info_tip = std::max(info_tip, poller.take_longest_ms());
        const uint64_t t = tip_time();
        const Block sibling = on(node.chain.id_at(node.chain.tip_height() - 1), t + 1, 0x51);
        side.push_back(submit(sibling));
        b = on(block_id(sibling.header, node_pad()), t + 61, 0x52);
        const uint64_t height = node.chain.tip_height();
        poller.take_longest_ms();
        reorg.push_back(submit(b));
        info_reorg = std::max(info_reorg, poller.take_longest_ms());
        if (node.chain.tip_height() != height + 1) state.SkipWithError("no reorganisation");
      }
    }
    std::vector<uint8_t> bytes;
    if (!read_whole_file(CHAIN_FILE, &bytes) || bytes != encode_chain_file(node.chain)) {
      state.SkipWithError("chain.dat does not hold the node's chain");
    }
    state.counters["blocks"] = static_cast<double>(length);
    state.counters["file_MB"] = file_mb;
    state.counters["first_ms"] = first;
    state.counters["later_ms"] = second;
    state.counters["first_over_later"] = first / second;
    state.counters["first_save_appended"] = after_first.inode == loaded.inode ? 1 : 0;
    state.counters["resident_MB"] = static_cast<double>(resident) / 1e6;
    state.counters["peak_above_resident_MB"] = (static_cast<double>(peak) - static_cast<double>(resident)) / 1e6;
    state.counters["tip_ms"] = median(tip);
    state.counters["side_ms"] = median(side);
    state.counters["reorg_ms"] = median(reorg);
    state.counters["reorg_over_tip"] = median(reorg) / median(tip);
    state.counters["info_longest_ms_tip"] = info_tip;
    state.counters["info_longest_ms_reorg"] = info_reorg;
  }
  std::filesystem::current_path(home);
}

int64_t bench_blocks() {
  const char* v = std::getenv("KALTO_SCALE_BLOCKS");
  const long long n = v != nullptr ? std::atoll(v) : 0;
  return n >= 1000 ? n : 20'000;
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_ChainFilesThroughTheNode", BM_ChainFilesThroughTheNode)
      ->Arg(bench_blocks())
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace
