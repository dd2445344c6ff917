// The per-connection message loop and the handlers of the handshake and of address gossip.
#include <exception>
#include <mutex>

#include "net/frame.h"
#include "net/messages.h"
#include "net/socket.h"
#include "node/addr_book.h"
#include "node/connections.h"
#include "node/flood.h"
#include "node/log.h"
#include "node/misbehaviour.h"
#include "node/relay.h"

namespace {

VersionMessage own_version(NodeState& state) {
  VersionMessage v;
  v.magic = state.params.magic;
  v.listen_port = state.listen_port;
  v.nonce = state.local_nonce;
  std::lock_guard<GlobalMutex> lock(state.chain_lock);
  v.height = state.chain.tip_height();
  v.genesis = state.chain.ids.front();
  return v;
}

bool handle_version(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload) {
  VersionMessage v = decode_version(payload);
  if (v.magic != state.params.magic) {
    ban_ip(state, peer.ip, "wrong network magic");
    return false;
  }
  if (v.nonce == state.local_nonce) {
    if (!peer.dialled.empty()) {
      {
        std::lock_guard<GlobalMutex> lock(state.addr_lock);
        state.self_addrs.insert(peer.dialled);
        state.addr_book.erase(peer.dialled);
        state.retry_after.erase(peer.dialled);
      }
      write_peers_file(state);
    }
    log_line("self-connection -> drop");
    return false;
  }
  uint64_t own_height;
  Hash32 own_genesis;
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    own_height = state.chain.tip_height();
    own_genesis = state.chain.ids.front();
  }
  if (v.genesis != own_genesis) {
    log_line("genesis mismatch -> drop");
    return false;
  }
  if (v.listen_port != 0 && !peer.ip.empty()) {
    peer.advertised = peer.ip + ":" + std::to_string(v.listen_port);
    add_address(state, peer.advertised);
    {
      std::lock_guard<GlobalMutex> lock(state.addr_lock);
      state.connected_addrs.insert(peer.advertised);
    }
    write_peers_file(state);
  }
  log_line("peer " + (peer.advertised.empty() ? peer.ip : peer.advertised) + " at height " +
           std::to_string(v.height));
  send_message(peer, MSG_GETADDR, {});
  peer.height = v.height;
  if (v.height > own_height) start_sync(state, peer, own_height);
  return true;
}

void handle_getaddr(NodeState& state, Peer& peer) {
  send_message(peer, MSG_ADDR, encode_addr(addresses_to_share(state)));
}

void handle_addr(NodeState& state, const std::vector<uint8_t>& payload) {
  size_t learned = 0;
  // A payload that ends inside an entry throws out of here after the earlier entries were learned; the file and
  // the log line are then skipped, as for any malformed message.
  decode_addr(payload, [&](const AddrEntry& e) { learned += learn_address(state, e); });
  if (learned > 0) {
    write_peers_file(state);
    log_line("learned " + std::to_string(learned) + " new peer address(es)");
  }
}

// False when the connection must end.
bool dispatch(NodeState& state, Peer& peer, const Frame& f) {
  switch (f.type) {
    case MSG_VERSION:
      return handle_version(state, peer, f.payload);
    case MSG_GETBLOCKS:
      return handle_getblocks(state, peer, f.payload);
    case MSG_BLOCK:
      return handle_block(state, peer, f.payload);
    case MSG_TX:
      return handle_tx(state, peer, f.payload);
    case MSG_GETADDR:
      handle_getaddr(state, peer);
      return true;
    case MSG_ADDR:
      handle_addr(state, f.payload);
      return true;
    default:
      return true;
  }
}

}  // namespace

void message_loop(NodeState& state, const std::shared_ptr<Peer>& handle) {
  Peer& peer = *handle;
  send_message(peer, MSG_VERSION, encode_version(own_version(state)));
  try {
    while (state.running) {
      Frame f;
      if (!recv_frame(peer.socket, &f)) break;
      if (f.type != MSG_BLOCK && f.type != MSG_TX && !flood_take(&peer.tokens, &peer.last_refill, monotonic_ns())) {
        add_misbehaviour(state, peer.ip, POINTS_FLOOD, "message flood");
        break;
      }
      if (!dispatch(state, peer, f)) break;
    }
  } catch (const std::exception&) {
    add_misbehaviour(state, peer.ip, POINTS_MALFORMED, "malformed message");
  }
  // Shut down now so the other side sees the end at once; the descriptor itself is closed with the last handle.
  shutdown_socket(peer.socket);
  remove_peer(state, peer);
  log_line("peer disconnected");
}
