// The explorer's side of the node's RPC port: one request per connection through rpc_call, the replies read as
// JSON, and the cache of block summaries behind the home page. Nothing here throws or prints; every failure is an
// Outcome with the node's reason when it gave one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "explorer/records.h"
#include "net/rpc_client.h"

namespace explorer {

enum class [[nodiscard]] Outcome {
  Ok,
  Unreachable,  // no connection, or no whole reply in time: the node is not running (or not answering)
  Rejected,     // the node answered with an error; reason holds its text
  Unreadable,   // the node answered something this program cannot read
};

struct Reply {
  Outcome outcome = Outcome::Unreachable;
  nlohmann::json json;  // the parsed reply when Ok
  std::string reason;
};

// A page must not hang on a node that accepts and never answers.
inline constexpr RpcTimeouts NODE_TIMEOUTS{1'000, 10'000};

class NodeQuery {
 public:
  NodeQuery(uint16_t rpc_port, RpcTimeouts limits) : port_(rpc_port), limits_(limits) {}

  uint16_t port() const { return port_; }

  // Sends the command, with " " + argument unless argument is empty. A JSON object with the key "error" is
  // Rejected with its text as the reason; anything that is not a JSON object or array is Unreadable.
  Reply query(const std::string& command, const std::string& argument = "") const;

  // getutxos for address: Ok with *coins filled, or Rejected with the text after "ERR ".
  Reply utxos(const std::string& address, std::vector<Coin>* coins) const;

 private:
  [[nodiscard]] bool call(const std::string& request, std::string* reply) const;

  uint16_t port_;
  RpcTimeouts limits_;
};

// Fetches the summary of the block with id `id` (getblock); NodeQuery's answer in the program, a stand-in in tests.
using FetchBlock = std::function<Outcome(const std::string& id, BlockSummary* out, std::string* reason)>;
FetchBlock fetch_from(const NodeQuery& node);

// Block summaries by id. A block id names the same block for ever, so a cached summary never goes stale; what
// changes is which blocks the home page needs. After every whole walk the cache keeps exactly the blocks that walk
// returned, so blocks that left the tip's ancestry (a reorganisation) or its window are dropped.
class BlockCache {
 public:
  // Up to `count` blocks, newest first: the block tip_id, its parent, and so on down to height 0. Only blocks
  // missing from the cache are fetched. A failed fetch ends the walk with its outcome and reason; so does a
  // fetched block whose id or height does not fit the chain being walked (Unreadable). The blocks fetched before
  // a failure stay cached (the cache then holds at most two windows), so a page that keeps failing part-way does
  // not fetch the same blocks on every reload.
  [[nodiscard]] Outcome walk(const std::string& tip_id, size_t count, const FetchBlock& fetch,
                             std::vector<BlockSummary>* out, std::string* reason);

  size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, BlockSummary> blocks_;
};

}  // namespace explorer
