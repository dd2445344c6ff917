/*
 * Checks the command line, turns the target and the submit reply into values, and runs one timed
 * nonce search over worker threads. parse_args checks the argument count, server, payout address
 * and thread count in that order and stops at the first one that fails. run_job keeps the job's
 * shared state on its own stack, gives each worker a stride, and waits until a nonce is reported
 * or the limit passes. The workers hold references into that stack frame, so both returns join
 * them first.
 */
#include "miner/miner.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <system_error>
#include <vector>

#include "chain/params.h"
#include "chain/serialize.h"
#include "crypto/bytes.h"
#include "crypto/pow.h"
#include "util/text.h"

namespace miner {

std::optional<ServerAddress> parse_server(std::string_view arg) {
  const size_t colon = arg.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  // A second colon stays in the port text and fails as a decimal: "fe80::1" splits into "fe80" and
  // ":1".
  auto port = read_decimal(arg.substr(colon + 1), 1, 65535);
  if (!port) return std::nullopt;
  ServerAddress out;
  out.host = std::string(arg.substr(0, colon));
  out.port = static_cast<uint16_t>(*port);
  return out;
}

bool valid_payout_address(std::string_view text) {
  auto bytes = hex_decode(text);
  return bytes && bytes->size() == 32;
}

int available_processors() {
  // The kernel refuses a mask smaller than its own CPU count with EINVAL, so grow until it fits.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    // sched_getaffinity wants the size in bytes, not CPUs: 1024 CPUs take 128 bytes.
    size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count;
    }
    // Saved before CPU_FREE, which may overwrite errno.
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 0;
  }
  return 0;
}

std::optional<int> thread_count(std::optional<std::string_view> arg, int processors) {
  // An unknown count (0) becomes one thread, and 2000 processors become 1024.
  if (!arg) return std::clamp(processors, 1, MAX_THREADS);
  auto n = read_decimal(*arg, 1, MAX_THREADS);
  if (!n) return std::nullopt;
  return static_cast<int>(*n);
}

MinerArgs parse_args(const std::vector<std::string_view>& args, int processors) {
  MinerArgs out;
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    out.action = MinerArgs::Action::Help;
    return out;
  }
  if (!args.empty() && args[0] == "--version") {
    out.action = MinerArgs::Action::Version;
    return out;
  }
  // out still holds its defaults, Refuse with an empty reason, which tells the caller to print the
  // usage line alone.
  if (args.size() < 2) return out;
  auto quoted = [](std::string_view text) { return "'" + std::string(text) + "'"; };
  if (args.size() > 3) {
    out.reason = "too many arguments";
    return out;
  }
  auto server = parse_server(args[0]);
  if (!server) {
    out.reason = "bad server " + quoted(args[0]) + ": expected host:port with a port from 1 to 65535";
    return out;
  }
  if (!valid_payout_address(args[1])) {
    out.reason = "bad payout address " + quoted(args[1]) + ": expected 64 hex digits";
    return out;
  }
  auto threads = thread_count(args.size() > 2 ? std::optional<std::string_view>(args[2]) : std::nullopt, processors);
  // An absent third argument always yields a count, so args[2] exists whenever this branch is
  // taken.
  if (!threads) {
    out.reason = "bad thread count " + quoted(args[2]) + ": expected a number from 1 to " + std::to_string(MAX_THREADS);
    return out;
  }
  out.action = MinerArgs::Action::Run;
  out.server = std::move(*server);
  out.address = std::string(args[1]);
  out.threads = *threads;
  return out;
}

SubmitOutcome classify_submit_reply(std::string_view reply) {
  if (reply.size() < 2 || reply.substr(0, 2) != "OK") return SubmitOutcome::Rejected;
  bool block = reply.find("block") != std::string_view::npos;
  bool share = reply.find("share") != std::string_view::npos;
  // "block" wins when both words occur, and an OK naming neither also counts as a block: "OK"
  // gives Block, "OK share" gives Share.
  if ((reply.size() >= 5 && block) || !share) return SubmitOutcome::Block;
  return SubmitOutcome::Share;
}

Hash32 decode_target(std::string_view text) {
  auto target = hash_from_hex(text);
  return target ? *target : Hash32{};
}

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

namespace {

// stop ends the search for whatever reason; found means that nonce holds a solution.
struct JobShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> found{false};
  std::atomic<uint64_t> nonce{0};
};

void search(JobShared& job, const BlockHeader& header, const Hash32& target, uint64_t start,
            uint64_t step) {
  PowLanes lanes;
  // Without a scratchpad a worker cannot hash; the others still cover their own strides.
  if (!lanes.usable() || job.stop.load()) return;
  const size_t width = lanes.lanes();
  const HeaderHasher hasher(header);
  uint64_t nonce = start;
  do {
    Hash32 ids[POW_MAX_LANES];
    hasher.ids(nonce, step, width, lanes, ids);
    for (size_t l = 0; l < width; ++l) {
      if (meets_target(ids[l], target)) {
        // The nonce goes in before found, so found being true implies a valid nonce. Two workers
        // may both get here: the later store wins, and either nonce meets the target.
        job.nonce.store(nonce + l * step);
        job.found.store(true);
        job.stop.store(true);
        return;
      }
    }
    // Moves past the whole batch within this worker's stride. With 3 threads and 2 lanes, worker 1
    // tries 1 and 4, then 7 and 10. The relaxed read of stop suffices because it passes no data;
    // at worst another batch is hashed.
    nonce += width * step;
  } while (!job.stop.load(std::memory_order_relaxed));
}

}  // namespace

JobResult run_job(const BlockHeader& header, const Hash32& target, int threads, std::chrono::milliseconds limit,
                  const ThreadStarter& starter) {
  JobShared job;
  std::vector<std::thread> workers;
  // Reserved up front so that push_back never has to allocate while workers run. A failure there
  // would destroy joinable threads, which terminates the process.
  workers.reserve(static_cast<size_t>(threads));
  JobResult result;
  try {
    for (int i = 0; i < threads; ++i) {
      workers.push_back(starter([&job, &header, &target, i, threads] {
        search(job, header, target, static_cast<uint64_t>(i), static_cast<uint64_t>(threads));
      }));
    }
  } catch (const std::system_error&) {
    job.stop.store(true);
    for (auto& t : workers) t.join();
    // The start that threw added nothing to workers, so the size is the number that did start.
    result.started = static_cast<int>(workers.size());
    return result;
  }
  result.started = threads;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!job.found.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // Sleeps in slices so that a find is noticed within about 100 ms, and the last slice is cut to
    // the time left: a 250 ms limit sleeps 100, 100 and 50.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100),
                                                                              deadline - now));
  }
  job.stop.store(true);
  for (auto& t : workers) t.join();
  // Read again after the joins, so a nonce found in a batch that outlasted the deadline still
  // counts.
  if (job.found.load()) {
    result.found = true;
    result.nonce = job.nonce.load();
  }
  return result;
}

}  // namespace miner
