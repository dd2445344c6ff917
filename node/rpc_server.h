// Loopback RPC server of the node: mining work, wallet queries, transaction submission and the explorer's JSON
// queries, one framed request per reply. Every request gets a reply text; only socket failures end a connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "node/node_state.h"

// A stuck or hostile local client must not be able to pin down every thread of the node: connections beyond this
// many are closed as soon as they are accepted, and a connection idle (or not reading its replies) for
// RPC_IDLE_SECONDS is closed. Neither changes the protocol.
constexpr int MAX_RPC_CONNECTIONS = 64;
constexpr int RPC_IDLE_SECONDS = 300;
constexpr int RPC_BACKLOG = 8;

// Starts the listener on 127.0.0.1:port on a detached thread and returns at once. A bind or listen failure is
// logged and leaves the node without RPC.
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
