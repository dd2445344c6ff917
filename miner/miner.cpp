#include "miner/miner.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include "crypto/bytes.h"
#include "crypto/pow.h"

namespace miner {

long read_atol(std::string_view text) {
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (i < text.size() && blank(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate towards the sign's own limit so LONG_MIN is reachable and overflow saturates as strtol does.
  const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
  unsigned long value = 0;
  bool saturated = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(text[i] - '0');
    if (saturated || value > (limit - digit) / 10) {
      saturated = true;
      continue;
    }
    value = value * 10 + digit;
  }
  if (saturated) return negative ? LONG_MIN : LONG_MAX;
  if (negative) return value == limit ? LONG_MIN : -static_cast<long>(value);
  return static_cast<long>(value);
}

ServerAddress parse_server(std::string_view arg) {
  ServerAddress out;
  size_t colon = arg.find(':');
  std::string_view port_text = arg;
  if (colon == std::string_view::npos) {
    out.host = std::string(arg);
  } else {
    out.host = std::string(arg.substr(0, colon));
    port_text = arg.substr(colon + 1);
  }
  out.port = static_cast<uint16_t>(static_cast<unsigned long>(read_atol(port_text)));
  return out;
}

int available_processors() {
  // The kernel refuses a mask smaller than its own CPU count with EINVAL, so grow until it fits.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 0;
    size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (sched_getaffinity(0, bytes, set) == 0) {
      int count = CPU_COUNT_S(bytes, set);
      CPU_FREE(set);
      return count;
    }
    int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 0;
  }
  return 0;
}

int thread_count(const char* arg) {
  long n = arg == nullptr ? available_processors() : read_atol(arg);
  if (n < 1) return 1;
  return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

SubmitOutcome classify_submit_reply(std::string_view reply) {
  if (reply.size() < 2 || reply.substr(0, 2) != "OK") return SubmitOutcome::Rejected;
  bool block = reply.find("block") != std::string_view::npos;
  bool share = reply.find("share") != std::string_view::npos;
  if ((reply.size() >= 5 && block) || !share) return SubmitOutcome::Block;
  return SubmitOutcome::Share;
}

Hash32 decode_target(std::string_view text) {
  auto target = hash_from_hex(text);
  return target ? *target : Hash32{};
}

bool meets_target(const Hash32& id, const Hash32& target) {
  for (int i = 31; i >= 0; --i) {
    if (id[i] != target[i]) return id[i] < target[i];
  }
  return true;
}

std::thread start_thread(std::function<void()> body) { return std::thread(std::move(body)); }

namespace {

struct JobShared {
  std::atomic<bool> stop{false};
  std::atomic<bool> found{false};
  std::atomic<uint64_t> nonce{0};
};

void search(JobShared& job, const std::vector<uint8_t>& header_bytes, const Hash32& target, uint64_t start,
            uint64_t step) {
  PowScratchpad pad;
  // Without its scratchpad a worker cannot hash; the others still cover their own strides.
  if (!pad.usable() || job.stop.load()) return;
  uint8_t header[HEADER_SIZE];
  std::copy(header_bytes.begin(), header_bytes.end(), header);
  Hash32 id;
  uint64_t nonce = start;
  do {
    store_le64(header + 80, nonce);
    pow_hash(id.data(), header, HEADER_SIZE, pad);
    if (meets_target(id, target)) {
      job.nonce.store(nonce);
      job.found.store(true);
      job.stop.store(true);
      break;
    }
    nonce += step;
  } while (!job.stop.load(std::memory_order_relaxed));
}

}  // namespace

JobResult run_job(const BlockHeader& header, const Hash32& target, int threads, std::chrono::milliseconds limit,
                  const ThreadStarter& starter) {
  JobShared job;
  const std::vector<uint8_t> header_bytes = serialize_header(header);
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(threads));
  JobResult result;
  try {
    for (int i = 0; i < threads; ++i) {
      workers.push_back(starter([&job, &header_bytes, &target, i, threads] {
        search(job, header_bytes, target, static_cast<uint64_t>(i), static_cast<uint64_t>(threads));
      }));
    }
  } catch (const std::system_error&) {
    job.stop.store(true);
    for (auto& t : workers) t.join();
    result.started = static_cast<int>(workers.size());
    return result;
  }
  result.started = threads;

  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!job.found.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(100),
                                                                              deadline - now));
  }
  job.stop.store(true);
  for (auto& t : workers) t.join();
  if (job.found.load()) {
    result.found = true;
    result.nonce = job.nonce.load();
  }
  return result;
}

}  // namespace miner
