#include "node/rpc_server.h"

void start_rpc_server(NodeState& state, uint16_t port) {
    (void)state;
    (void)port;
}
