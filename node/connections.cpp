#include "node/connections.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <map>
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

std::string pick_address_to_dial(NodeState& state, int64_t now, const RandomBelow& random) {
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  auto source = [&state](const std::string& a) {
    auto it = state.addr_source.find(a);
    return it == state.addr_source.end() ? std::string() : it->second;
  };
  std::map<std::string, size_t> connected_per_source;
  for (const std::string& a : state.connected_addrs) ++connected_per_source[source(a)];
  auto load = [&](const std::string& a) {
    auto it = connected_per_source.find(source(a));
    return it == connected_per_source.end() ? size_t{0} : it->second;
  };
  std::vector<const std::string*> eligible;
  size_t least = SIZE_MAX;
  for (const std::string& a : state.addr_book) {
    if (state.connected_addrs.count(a) != 0 || state.self_addrs.count(a) != 0) continue;
    auto retry = state.retry_after.find(a);
    if (retry != state.retry_after.end() && retry->second > now) continue;
    const size_t l = load(a);
    if (l > least) continue;
    if (l < least) {
      least = l;
      eligible.clear();
    }
    eligible.push_back(&a);
  }
  if (eligible.empty()) return std::string();
  const std::string a = *eligible[random(eligible.size())];
  state.retry_after[a] = now + RETRY_AFTER_DIAL;
  state.connected_addrs.insert(a);
  return a;
}

ManagerStep manager_step(int64_t* last_rotation_ns, int64_t now_ns, size_t peers, size_t outbound) {
  if (peers < MAX_OUTBOUND_DIAL_PEERS) {
    *last_rotation_ns = now_ns;
    return ManagerStep::Dial;
  }
  if (outbound == 0 || now_ns - *last_rotation_ns < ROTATION_PERIOD_NS) return ManagerStep::Wait;
  *last_rotation_ns = now_ns;
  return ManagerStep::Rotate;
}

int listen_for_peers(uint16_t port) { return tcp_listen("0.0.0.0", port, LISTEN_BACKLOG); }

int accept_next(NodeState& state, int listen_fd, std::string* ip, const char* who) {
  bool failing = false;
  while (state.running) {
    const int fd = tcp_accept(listen_fd, ip);
    if (fd >= 0) {
      if (failing) log_line(std::string(who) + ": accepting again");
      return fd;
    }
    const int err = errno;
    switch (accept_failure(err)) {
      case AcceptFailure::Retry:
        continue;
      case AcceptFailure::Wait:
        if (!failing) log_line(std::string(who) + ": cannot accept (" + std::strerror(err) + "), retrying");
        failing = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(ACCEPT_RETRY_MS));
        continue;
      case AcceptFailure::Fatal:
        log_line(std::string(who) + ": accept failed (" + std::strerror(err) + ")");
        return -1;
    }
  }
  return -1;
}

void listener_thread(NodeState& state, int listen_fd, uint16_t port) {
  log_line("listening on port " + std::to_string(port));
  while (state.running) {
    std::string ip;
    int fd = accept_next(state, listen_fd, &ip, "peer listener");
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

namespace {

// Starts the outbound thread for a, an address pick_address_to_dial has marked connected.
void dial(NodeState& state, const std::string& a) {
  auto [host, port] = split_address(a);
  try {
    std::thread(outbound_thread, std::ref(state), host, port, a).detach();
  } catch (const std::system_error&) {
    std::lock_guard<GlobalMutex> lock(state.addr_lock);
    state.connected_addrs.erase(a);
  }
}

}  // namespace

void connection_manager_thread(NodeState& state) {
  int64_t last_rotation = monotonic_ns();
  while (state.running) {
    std::vector<std::shared_ptr<Peer>> outbound;
    size_t peers;
    {
      std::lock_guard<GlobalMutex> lock(state.peers_lock);
      peers = state.peers.size();
      for (const auto& p : state.peers) {
        if (!p->dialled.empty()) outbound.push_back(p);
      }
    }
    switch (manager_step(&last_rotation, monotonic_ns(), peers, outbound.size())) {
      case ManagerStep::Dial: {
        std::string a = pick_address_to_dial(state, calendar_now());
        if (!a.empty()) dial(state, a);
        break;
      }
      case ManagerStep::Rotate: {
        // The fresh address is picked while the old peer still counts as connected, so it cannot be picked again.
        std::string a = pick_address_to_dial(state, calendar_now());
        if (a.empty()) break;
        const std::shared_ptr<Peer>& old = outbound[random_below(outbound.size())];
        log_line("rotating outbound peer " + old->dialled + " -> " + a);
        // Its own loop sees the end, removes it and schedules the usual retry.
        shutdown_socket(old->socket);
        dial(state, a);
        break;
      }
      case ManagerStep::Wait:
        break;
    }
    outbound.clear();
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(MANAGER_PERIOD_MS));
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
