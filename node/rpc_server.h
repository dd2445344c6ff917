// Loopback RPC server of the node: mining work, wallet queries, transaction submission and the explorer's JSON
// queries, one framed request per reply. Every request gets a reply text; only socket failures end a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "node/node_state.h"

// A stuck or hostile local client must not be able to pin down every thread of the node, nor keep a fresh client
// out: at most MAX_RPC_CONNECTIONS connections are served at once, and when a new one arrives with every slot taken,
// the connection chosen by choose_victim is shut down to make room. A connection idle between requests (or not
// reading its replies) for RPC_IDLE_SECONDS is closed, and so is one whose request frame is not complete
// RPC_FRAME_SECONDS after its first byte arrived. An evicted connection that waits for chain_lock gives up within
// EVICTED_POLL_MS; one busy under the lock goes when its request is done, and while MAX_RPC_TABLE connections,
// evicted ones included, still hold their descriptors, newcomers are closed at once: no client can make the node
// hold descriptors and threads without bound. None of this changes the protocol.
constexpr int MAX_RPC_CONNECTIONS = 64;
constexpr size_t MAX_RPC_TABLE = 2 * MAX_RPC_CONNECTIONS;
constexpr int EVICTED_POLL_MS = 50;
constexpr int RPC_IDLE_SECONDS = 300;
constexpr int RPC_FRAME_SECONDS = 10;
constexpr int RPC_BACKLOG = 8;

// The connection to shut down for a newcomer when the table is full: the one idle between requests the longest;
// when none is idle, the one whose request began the longest ago (the slowest sender). Entries already evicted are
// passed over. nullopt only when every entry is evicted (or there are none).
[[nodiscard]] std::optional<uint64_t> choose_victim(const RpcTable& table);

// Starts the listener on 127.0.0.1:port on a thread of state.threads and returns at once; it and each connection's
// thread (also of state.threads) return once state.running is cleared (a connection waiting for its next request
// needs wake_connections). A bind or listen failure is logged and leaves the node without RPC.
void start_rpc_server(NodeState& state, uint16_t port);

// The command is everything before the first space, the argument everything after it, unchanged (it may hold
// further spaces or be empty). Without a space the whole text is the command.
struct RpcRequest {
  std::string_view command;
  std::string_view argument;
};
RpcRequest split_request(std::string_view text);

// The reply to one request text: "OK ...", "ERR ..." or a JSON object.
// Requires: the calling thread holds none of the global locks.
std::string handle_rpc_request(NodeState& state, std::string_view text);
