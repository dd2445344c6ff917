#include "node/connections.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "net/socket.h"
#include "node/addr_book.h"
#include "node/log.h"
#include "node/misbehaviour.h"
#include "node/protocol.h"

void send_message(Peer& peer, uint8_t type, const std::vector<uint8_t>& payload) {
  std::lock_guard<SendMutex> lock(peer.send_lock);
  if (!send_frame(peer.socket, type, payload)) shutdown_socket(peer.socket);
}

void broadcast(NodeState& state, uint8_t type, const std::vector<uint8_t>& payload, const Peer* except) {
  std::vector<std::shared_ptr<Peer>> copy;
  {
    std::lock_guard<GlobalMutex> lock(state.peers_lock);
    copy = state.peers;
  }
  for (const auto& peer : copy) {
    if (peer.get() != except) send_message(*peer, type, payload);
  }
}

void remove_peer(NodeState& state, const Peer& peer) {
  {
    std::lock_guard<GlobalMutex> lock(state.peers_lock);
    for (auto it = state.peers.begin(); it != state.peers.end(); ++it) {
      if (it->get() == &peer) {
        state.peers.erase(it);
        break;
      }
    }
  }
  if (!peer.advertised.empty()) {
    std::lock_guard<GlobalMutex> lock(state.addr_lock);
    state.connected_addrs.erase(peer.advertised);
    state.retry_after[peer.advertised] = calendar_now() + RETRY_AFTER_CLOSE;
  }
}

namespace {

size_t peer_count(NodeState& state) {
  std::lock_guard<GlobalMutex> lock(state.peers_lock);
  return state.peers.size();
}

void add_to_table(NodeState& state, const std::shared_ptr<Peer>& peer) {
  std::lock_guard<GlobalMutex> lock(state.peers_lock);
  state.peers.push_back(peer);
}

}  // namespace

std::string pick_address_to_dial(NodeState& state, int64_t now) {
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  for (const std::string& a : state.addr_book) {
    if (state.connected_addrs.count(a) != 0 || state.self_addrs.count(a) != 0) continue;
    auto retry = state.retry_after.find(a);
    if (retry != state.retry_after.end() && retry->second > now) continue;
    state.retry_after[a] = now + RETRY_AFTER_DIAL;
    state.connected_addrs.insert(a);
    return a;
  }
  return std::string();
}

int listen_for_peers(uint16_t port) { return tcp_listen("0.0.0.0", port, LISTEN_BACKLOG); }

void listener_thread(NodeState& state, int listen_fd, uint16_t port) {
  log_line("listening on port " + std::to_string(port));
  while (state.running) {
    std::string ip;
    int fd = tcp_accept(listen_fd, &ip);
    if (fd < 0) break;
    if (peer_count(state) >= MAX_PEERS || is_banned(state, ip)) {
      close_socket(fd);
      continue;
    }
    set_send_timeout(fd, PEER_SEND_TIMEOUT_SECONDS);
    auto peer = std::make_shared<Peer>(fd, ip, std::string());
    add_to_table(state, peer);
    log_line("inbound peer from " + ip);
    try {
      std::thread([&state, peer] { message_loop(state, peer); }).detach();
    } catch (const std::system_error&) {
      // No thread for it: drop the connection rather than leave a dead entry in the table.
      remove_peer(state, *peer);
    }
  }
  close_socket(listen_fd);
}

void connection_manager_thread(NodeState& state) {
  auto next = std::chrono::steady_clock::now();
  while (state.running) {
    if (peer_count(state) < MAX_OUTBOUND_DIAL_PEERS) {
      std::string a = pick_address_to_dial(state, calendar_now());
      if (!a.empty()) {
        auto [host, port] = split_address(a);
        try {
          std::thread(outbound_thread, std::ref(state), host, port, a).detach();
        } catch (const std::system_error&) {
          std::lock_guard<GlobalMutex> lock(state.addr_lock);
          state.connected_addrs.erase(a);
        }
      }
    }
    next = std::chrono::steady_clock::now() + std::chrono::milliseconds(MANAGER_PERIOD_MS);
    std::this_thread::sleep_until(next);
  }
}

void outbound_thread(NodeState& state, std::string host, uint16_t port, std::string address) {
  std::string dialled = host + ":" + std::to_string(port);
  int fd = tcp_connect(host, port);
  if (fd < 0) {
    std::lock_guard<GlobalMutex> lock(state.addr_lock);
    state.retry_after[dialled] = calendar_now() + RETRY_AFTER_FAILED_CONNECT;
  } else {
    set_send_timeout(fd, PEER_SEND_TIMEOUT_SECONDS);
    auto peer = std::make_shared<Peer>(fd, host, dialled);
    add_to_table(state, peer);
    log_line("connected to " + dialled);
    message_loop(state, peer);
  }
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  state.connected_addrs.erase(address);
}
