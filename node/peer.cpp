/*
 * Numbers connections from an atomic counter, so peers constructed on different threads get
 * different ids, and closes the socket when the Peer is destroyed.
 */
#include "node/peer.h"

#include <atomic>

#include "net/socket.h"
#include "node/node_state.h"

namespace {
std::atomic<uint64_t> next_peer_id{1};
}  // namespace

PeerStats::PeerStats() : id(next_peer_id++), connected_ns(monotonic_ns()), connected_at(calendar_now()) {}

Peer::Peer(int socket_fd, std::string ip_text, std::string dialled_address)
    : socket(socket_fd), ip(std::move(ip_text)), dialled(std::move(dialled_address)) {}

Peer::~Peer() { close_socket(socket); }
