// The client side of a node's RPC port: one text request in a frame, one reply frame back, on a connection the
// caller holds or on a fresh one. Every failure is a plain false; nothing here prints.
#pragma once

#include <cstdint>
#include <string>

#include "net/socket.h"

// Requests travel in frames of this type; the node ignores the type, but every client of the port sends the same.
constexpr uint8_t RPC_REQUEST_TYPE = 1;

// The node bounds none of its replies (a block of small outputs, or an address with a long history, can reach
// past the peer frame limit), so the programs that talk to their own node (the wallet, quorix-cli, the explorer)
// take replies up to this size, far above any real one. Peers keep MAX_PAYLOAD.
constexpr uint32_t LOCAL_REPLY_LIMIT = 64u << 20;

// A node that accepts but never answers must not freeze its client; it is then treated like no node at all.
struct RpcTimeouts {
  int connect_ms = 3'000;
  int reply_ms = 30'000;
};

// Sends request in one frame of type RPC_REQUEST_TYPE on fd and reads one reply frame (its type byte ignored).
// False when a send fails, the reply is cut short or its length field is 0 or announces more than max_reply
// bytes, or deadline passes (only a non-blocking socket notices that; NO_DEADLINE waits for as long as fd does).
[[nodiscard]] bool rpc_exchange(int fd, const std::string& request, std::string* reply,
                                SocketClock::time_point deadline, uint32_t max_reply = MAX_PAYLOAD);

// rpc_exchange on a fresh connection to host:port, made within limits.connect_ms and answered within
// limits.reply_ms of the connection; also false when the connection cannot be made in time.
[[nodiscard]] bool rpc_call(const std::string& host, uint16_t port, const RpcTimeouts& limits,
                            const std::string& request, std::string* reply, uint32_t max_reply = MAX_PAYLOAD);
