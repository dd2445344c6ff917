// Loopback RPC server of the node: mining work, wallet queries, transaction
// submission and the explorer's JSON queries, one framed request per reply.
#pragma once

#include <cstdint>

struct NodeState;

// Starts the listener on 127.0.0.1:port on a detached thread and returns at once.
// A bind or listen failure is logged and leaves the node without RPC.
void start_rpc_server(NodeState& state, uint16_t port);
