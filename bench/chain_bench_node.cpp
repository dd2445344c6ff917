// The node on a long chain: the shared fixture's chain written as chain.dat and a real quorixd started on it, once
// to replay it and write the state files, then again as a restarted node, beside a 1,000-block chain in the same
// run. Reported for the long chain: exec to listening and to the first RPC answer, the in-process load through the
// state files, resident memory against chain.dat and the peak, the first blocks submitted at the tip after the
// start, a one-block reorganisation, bytes written per block, chaininfo and each explorer query (reply time at the
// client), the stop on SIGTERM and the wallet program's info; then the ratios to the 1k figures.
//
// The long chain has 100,000 blocks, or as many as KALTO_SCALE_BLOCKS says; a million is run by hand:
//   KALTO_SCALE_BLOCKS=1000000 ./build/bench/chain_bench --benchmark_filter='NodeAtScale|CoreAccept'
// (the fixture alone then takes minutes and several gigabytes). The node and wallet programs are taken from the
// build's bin folder beside this program's; scratch files go to a folder under the current directory (a real
// disk), removed at exit.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "chain/files.h"
#include "chain/params.h"
#include "chain/state_files.h"
#include "net/rpc_client.h"
#include "net/socket.h"
#include "node/chain_index.h"
#include "scale_fixture.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

std::string bin_dir() { return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "bin").string(); }

// A port p with p + 1 free as well, as far as a bind can tell.
uint16_t free_port_pair() {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int a = tcp_listen("127.0.0.1", 0, 1);
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    getsockname(a, reinterpret_cast<sockaddr*>(&addr), &len);
    const uint16_t port = ntohs(addr.sin_port);
    const int b = port < 65535 ? tcp_listen("127.0.0.1", static_cast<uint16_t>(port + 1), 1) : -1;
    ::close(a);
    if (b >= 0) {
      ::close(b);
      return port;
    }
  }
  return 0;
}

// /proc/<pid>/status fields in bytes (VmRSS, VmHWM).
uint64_t status_bytes(pid_t pid, const std::string& field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

// Lowers pid's peak resident figure (VmHWM) to what it holds now, so the next reading shows the peak of what follows.
void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

// Bytes the process has handed to write calls so far (/proc/<pid>/io wchar).
uint64_t written_bytes(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (f >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

class NodeProcess {
 public:
  NodeProcess(const std::string& folder, uint16_t port) : folder_(folder), port_(port) {
    log_ = folder + "/quorixd.log";
    // Restarts append to the log: only what this run writes counts.
    log_from_ = fs::exists(log_) ? fs::file_size(log_) : 0;
    const auto t0 = Clock::now();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(folder.c_str()) != 0) _exit(127);
      const int fd = open("quorixd.log", O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      setenv("QUORIX_NET", "regtest", 1);
      const std::string exe = bin_dir() + "/quorixd";
      const std::string p = std::to_string(port);
      execl(exe.c_str(), "quorixd", p.c_str(), "-", static_cast<char*>(nullptr));
      _exit(127);
    }
    const std::string wanted = "listening on port " + std::to_string(port);
    while (log_text().find(wanted) == std::string::npos) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    to_listening_s = seconds_since(t0);
    std::string reply;
    while (!call("info", &reply)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    to_answer_s = seconds_since(t0);
  }
  ~NodeProcess() {
    if (pid_ > 0) stop();
  }

  bool up() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  bool call(const std::string& request, std::string* reply) const {
    return rpc_call("127.0.0.1", static_cast<uint16_t>(port_ + 1), RpcTimeouts{3'000, 600'000}, request, reply,
                    LOCAL_REPLY_LIMIT);
  }

  // Seconds from SIGTERM to the process's end.
  double stop() {
    const auto t0 = Clock::now();
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return seconds_since(t0);
  }

  // This run's part of the log.
  std::string log_text() const {
    std::ifstream f(log_);
    f.seekg(static_cast<std::streamoff>(log_from_));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  double to_listening_s = 0;
  double to_answer_s = 0;

 private:
  std::string folder_;
  std::string log_;
  uint64_t log_from_ = 0;
  uint16_t port_;
  pid_t pid_ = -1;
};

// Seconds a request takes at the client, the fastest of five (the slowest is the machine's, not the node's).
double query_seconds(const NodeProcess& node, const std::string& request, std::string* reply = nullptr) {
  double best = 1e9;
  std::string r;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    if (!node.call(request, &r)) return -1;
    best = std::min(best, seconds_since(t0));
  }
  if (reply != nullptr) *reply = r;
  return best;
}

// A block of the fixture's payments on parent, mined for real.
Block payments_on(const ScaleFixture& f, const ChainState& c, const Hash32& parent, uint64_t time, uint8_t tag,
                  size_t* next) {
  static PowScratchpad pad;
  return scale_payments_block(f, c, parent, time, tag, next, pad);
}

std::string block_hex(const Block& b) { return hex_encode(serialize_block(b)); }

class Scratch {
 public:
  Scratch() {
    std::string tmpl = (fs::current_path() / "node_at_scale_XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~Scratch() {
    if (!path_.empty() && std::getenv("KALTO_BENCH_KEEP") == nullptr) fs::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Everything measured on one length, by name.
using Figures = std::map<std::string, double>;

Figures measure(uint64_t blocks, const std::string& folder, benchmark::State& state) {
  Figures out;
  const ScaleFixture& f = scale_fixture(blocks);
  fs::create_directories(folder);
  const std::string chain_file = folder + "/chain.dat";
  if (!save_chain(chain_file, f.chain)) {
    state.SkipWithError("cannot write chain.dat");
    return out;
  }
  const double file = static_cast<double>(fs::file_size(chain_file));
  out["chain_MB"] = file / 1e6;
  const uint16_t port = free_port_pair();

  {
    // The first start replays chain.dat and writes the state files.
    NodeProcess first(folder, port);
    if (!first.up()) {
      state.SkipWithError("the node did not start");
      return out;
    }
    out["replay_start_s"] = first.to_listening_s;
    out["replay_stop_s"] = first.stop();
  }
  for (const char* name : {"undo.dat", "utxo.dat", "chainindex.dat"}) {
    out[std::string(name) + "_MB"] = static_cast<double>(fs::file_size(folder + "/" + name)) / 1e6;
  }
  out["snapshot_bytes_per_block"] = (out["utxo.dat_MB"] + out["chainindex.dat_MB"]) * 1e6 / 10'000.0;

  {
    // The same load in process, for its own time and memory (heap bytes in use: this process has freed too much for
    // its resident size to tell), without the program around it.
    auto heap = [] { return static_cast<double>(mallinfo2().uordblks + mallinfo2().hblkhd); };
    ChainState loaded(regtest_params());
    StateLoad how;
    const double before = heap();
    auto t0 = Clock::now();
    if (!load_chain_with_state(state_files_of(chain_file), &loaded, &how)) {
      state.SkipWithError("cannot load chain.dat in process");
      return out;
    }
    out["load_chain_s"] = seconds_since(t0);
    out["load_from_state"] = how.from_state ? 1 : 0;
    const double chain_bytes = heap() - before;
    ChainIndex index;
    t0 = Clock::now();
    out["index_from_snapshot"] = index.load(folder + "/chainindex.dat", loaded) ? 1 : 0;
    out["load_index_s"] = seconds_since(t0);
    out["chain_state_ratio"] = chain_bytes / file;
    out["chain_state_MB"] = chain_bytes / 1e6;
    out["index_MB"] = (heap() - before - chain_bytes) / 1e6;
    out["utxo_MB"] = static_cast<double>(loaded.utxo.memory_bytes()) / 1e6;
  }

  NodeProcess node(folder, port);
  if (!node.up()) {
    state.SkipWithError("the node did not restart");
    return out;
  }
  out["start_s"] = node.to_listening_s;
  out["start_to_rpc_s"] = node.to_answer_s;
  const double rss = static_cast<double>(status_bytes(node.pid(), "VmRSS"));
  out["rss_MB"] = rss / 1e6;
  out["rss_ratio"] = rss / file;

  std::string reply;
  const uint64_t tip = f.chain.tip_height();
  const std::string busy = hex_encode(f.keys[0].addr);
  const Hash32 mid_tx = txid(f.chain.block_at(tip / 2).txs.back());
  for (const auto& [name, request] : std::vector<std::pair<std::string, std::string>>{
           {"chaininfo", "chaininfo"},
           {"info", "info"},
           {"recentblocks", "recentblocks 50"},
           {"getblock_tip", "getblock " + std::to_string(tip)},
           {"getblock_id", "getblock " + hash_hex(f.chain.id_at(tip / 2))},
           {"gettx", "gettx " + hash_hex(mid_tx)},
           {"getaddrtxs", "getaddrtxs " + busy},
           {"getutxos", "getutxos " + busy},
           {"getmempool", "getmempool"}}) {
    out[name + "_ms"] = query_seconds(node, request, &reply) * 1e3;
  }

  // The queries' own peak (a large reply is built whole), then each block's peak apart from it.
  out["peak_queries_MB"] = static_cast<double>(status_bytes(node.pid(), "VmHWM")) / 1e6;
  double most_above = 0;

  // Blocks on the tip, then a sibling of the new tip and its child: one block off, two on.
  size_t next = 0;
  ChainState scratch = f.chain;
  std::string why;
  auto submit = [&](const Block& b, const char* figure) {
    const uint64_t wrote = written_bytes(node.pid());
    const double held = static_cast<double>(status_bytes(node.pid(), "VmRSS"));
    reset_peak(node.pid());
    const auto t0 = Clock::now();
    if (!node.call("submit " + block_hex(b), &reply) || reply.rfind("OK ", 0) != 0) {
      state.SkipWithError(("submit: " + reply).c_str());
    }
    out[std::string(figure) + "_ms"] = seconds_since(t0) * 1e3;
    out[std::string(figure) + "_written"] = static_cast<double>(written_bytes(node.pid()) - wrote);
    // Above what the process held just before: a transient peak, and what stays.
    const double above = static_cast<double>(status_bytes(node.pid(), "VmHWM")) - held;
    out[std::string(figure) + "_peak_above_MB"] = above / 1e6;
    out[std::string(figure) + "_kept_MB"] = (static_cast<double>(status_bytes(node.pid(), "VmRSS")) - held) / 1e6;
    most_above = std::max(most_above, above);
    static PowScratchpad follow;
    if (!scratch.accept_block(b, follow, INT64_MAX / 2, &why)) state.SkipWithError(("follow: " + why).c_str());
  };
  for (const char* figure : {"block1", "block2", "block3"}) {
    const uint64_t t = scratch.header_at(scratch.tip_height()).time + 60;
    submit(payments_on(f, scratch, scratch.tip_id(), t, 0x41, &next), figure);
  }
  const uint64_t t = scratch.header_at(scratch.tip_height()).time;
  const Block sibling = payments_on(f, scratch, scratch.id_at(scratch.tip_height() - 1), t + 1, 0x51, &next);
  submit(sibling, "side_block");
  static PowScratchpad pad;
  const Block child = payments_on(f, scratch, block_id(sibling.header, pad), t + 61, 0x52, &next);
  submit(child, "reorg");
  out["block_size"] = static_cast<double>(serialize_block(child).size());
  out["peak_blocks_above_MB"] = most_above / 1e6;
  out["rss_after_blocks_MB"] = static_cast<double>(status_bytes(node.pid(), "VmRSS")) / 1e6;
  out["chaininfo_after_ms"] = query_seconds(node, "chaininfo") * 1e3;
  out["stop_s"] = node.stop();

  // The wallet program's info on the chain the node left.
  const auto t0 = Clock::now();
  const pid_t w = fork();
  if (w == 0) {
    if (chdir(folder.c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    setenv("QUORIX_NET", "regtest", 1);
    const std::string exe = bin_dir() + "/kalto-wallet";
    execl(exe.c_str(), "kalto-wallet", "info", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Its peak is read while it runs (its rusage would count the pages it shared with this process before exec).
  uint64_t wallet_peak = 0;
  while (waitpid(w, nullptr, WNOHANG) != w) {
    std::ifstream comm("/proc/" + std::to_string(w) + "/comm");
    std::string name;
    if (std::getline(comm, name) && name == "kalto-wallet") {
      wallet_peak = std::max(wallet_peak, status_bytes(w, "VmHWM"));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  out["wallet_info_s"] = seconds_since(t0);
  out["wallet_info_peak_MB"] = static_cast<double>(wallet_peak) / 1e6;
  return out;
}

void BM_NodeAtScale(benchmark::State& state) {
  const uint64_t by_hand = scale_blocks_from_env();
  const uint64_t blocks = by_hand != 0 ? by_hand : 100'000;
  static Scratch scratch;
  Figures small, large;
  for (auto _ : state) {
    small = measure(1'000, scratch.path() + "/1k", state);
    large = measure(blocks, scratch.path() + "/large", state);
  }
  for (const auto& [name, value] : large) state.counters[name] = value;
  for (const char* figure : {"block1_ms", "block2_ms", "reorg_ms", "chaininfo_ms", "gettx_ms", "getaddrtxs_ms",
                             "getblock_tip_ms", "recentblocks_ms", "start_s"}) {
    state.counters[std::string("1k_") + figure] = small[figure];
    state.counters[std::string(figure) + "_over_1k"] = large[figure] / small[figure];
  }
}

BENCHMARK(BM_NodeAtScale)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
