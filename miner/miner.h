// The mining client's logic apart from its sockets: argument readers, the submit-reply classification, the target
// text and one nonce-search job over worker threads. Nothing here prints; failures are results.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "chain/primitives.h"

namespace miner {

// The text read the way the C function atol reads it: leading blanks, an optional sign, decimal digits; no digits
// give 0. Out-of-range values saturate instead of being undefined.
long read_atol(std::string_view text);

// "host:port": split at the first ':'; the port is read like atol and cut to 16 bits. Without a ':' the whole text
// is both the host and the port text.
struct ServerAddress {
  std::string host;
  uint16_t port = 0;
};
ServerAddress parse_server(std::string_view arg);

// Logical processors this process may run on; 0 when the system will not say.
int available_processors();

// The optional third argument: read like atol; absent means available_processors(); anything below 1 is 1.
int thread_count(const char* arg);

// How a submit reply is counted.
enum class SubmitOutcome { Rejected, Block, Share };
SubmitOutcome classify_submit_reply(std::string_view reply);

// A target in hash_hex form (most significant byte first) as a 256-bit little-endian value; anything other than
// exactly 64 hex digits gives zero, which no hash meets except zero itself.
Hash32 decode_target(std::string_view text);

// id <= target as 256-bit little-endian numbers.
bool meets_target(const Hash32& id, const Hash32& target);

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

// Searches nonces for header against target on `threads` workers (worker i tries i, i+T, i+2T, ...) until one
// meets the target or `limit` passes. Only the nonce of the header changes. If a worker cannot be started, the
// workers already running are stopped and joined and the result reports how many had started.
// Requires: threads >= 1.
JobResult run_job(const BlockHeader& header, const Hash32& target, int threads,
                  std::chrono::milliseconds limit = std::chrono::seconds(10),
                  const ThreadStarter& starter = start_thread);

}  // namespace miner
