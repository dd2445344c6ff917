// The mining client's logic apart from its sockets: argument readers, the submit-reply classification, the target
// text and one nonce-search job over worker threads. Nothing here prints; failures are results.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/primitives.h"

namespace miner {

// The largest thread count the command line takes. Every worker holds its own 4 MiB scratchpad per lane
// (pow_lanes()), so this also bounds the miner's memory at 4 GiB per lane.
inline constexpr int MAX_THREADS = 1024;

// The one usage line, printed for --help and after every refused command line.
inline constexpr const char* USAGE = "usage: quorix-miner <host:rpcport> <payout_address_hex> [threads]\n";

// "host:port" split at the first ':': a non-empty host and a port from 1 to 65535 in plain decimal; nullopt
// otherwise.
struct ServerAddress {
  std::string host;
  uint16_t port = 0;
};
[[nodiscard]] std::optional<ServerAddress> parse_server(std::string_view arg);

// Exactly 64 hex digits of either case: the form the node takes for a payout address.
[[nodiscard]] bool valid_payout_address(std::string_view text);

// Logical processors this process may run on; 0 when the system will not say.
int available_processors();

// The optional third argument: plain decimal from 1 to MAX_THREADS, nullopt otherwise. Absent, it is
// `processors` (what available_processors() said) kept within 1 to MAX_THREADS.
[[nodiscard]] std::optional<int> thread_count(std::optional<std::string_view> arg, int processors);

// What a command line asks for. Refuse carries a one-line reason (without newline), empty when the
// command line simply has too few arguments.
struct MinerArgs {
  enum class Action { Run, Help, Version, Refuse };
  Action action = Action::Refuse;
  ServerAddress server;
  std::string address;
  int threads = 0;
  std::string reason;
};
// args excludes the program name. A first argument of "--help", "-h" or "--version" wins over the rest;
// otherwise every argument is checked before anything runs. processors: as for thread_count.
MinerArgs parse_args(const std::vector<std::string_view>& args, int processors);

// How a submit reply is counted.
enum class SubmitOutcome { Rejected, Block, Share };
[[nodiscard]] SubmitOutcome classify_submit_reply(std::string_view reply);

// A target in hash_hex form (most significant byte first) as a 256-bit little-endian value; anything other than
// exactly 64 hex digits gives zero, which no hash meets except zero itself.
[[nodiscard]] Hash32 decode_target(std::string_view text);

// Starts one worker thread; may throw std::system_error like std::thread's constructor. Tests replace it to
// simulate a system that refuses threads.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;
std::thread start_thread(std::function<void()> body);

struct JobResult {
  bool found = false;
  uint64_t nonce = 0;
  // Workers actually started. Below the requested count the job was abandoned without hashing to the end,
  // because the strides assumed the full count.
  int started = 0;
};

// Searches nonces for header against target on `threads` workers (worker i tries i, i+T, i+2T, ..., pow_lanes() of
// them at a time) until one meets the target or `limit` passes. Only the nonce of the header changes. If a worker
// cannot be started, the workers already running are stopped and joined and the result reports how many had
// started.
// Requires: threads >= 1.
JobResult run_job(const BlockHeader& header, const Hash32& target, int threads,
                  std::chrono::milliseconds limit = std::chrono::seconds(10),
                  const ThreadStarter& starter = start_thread);

}  // namespace miner
