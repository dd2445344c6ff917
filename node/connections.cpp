/*
 * Runs the node's peer connections: a listener admits inbound peers, and a manager loop fills the
 * outbound slots and now and then replaces one outbound peer with a fresh address. Either way a
 * connection becomes a Peer in state.peers and gets a thread running message_loop. An address to
 * dial is marked in connected_addrs when it is picked, and the mark must be taken off when the
 * dial fails or the connection ends, or it could not be picked again. peers_lock guards the peer
 * table, addr_lock the address sets, and sends happen with neither held.
 */
#include "node/connections.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "net/messages.h"
#include "net/socket.h"
#include "node/addr_book.h"
#include "node/log.h"
#include "node/misbehaviour.h"
#include "node/protocol.h"

// Holds send_lock for the whole frame, so frames from different threads do not mix on the stream.
// After a failed send the stream may have stopped inside a frame, so the connection is shut down
// and nothing is counted.
void send_message(Peer& peer, uint8_t type, const std::vector<uint8_t>& payload) {
  std::lock_guard<SendMutex> lock(peer.send_lock);
  if (!send_frame(peer.socket, type, payload)) {
    shutdown_socket(peer.socket);
    return;
  }
  peer.stats.bytes_sent.fetch_add(FRAME_HEADER_BYTES + payload.size(), std::memory_order_relaxed);
  peer.stats.messages_sent.fetch_add(1, std::memory_order_relaxed);
}

void broadcast(NodeState& state, uint8_t type, const std::vector<uint8_t>& payload, const Peer* except) {
  std::vector<std::shared_ptr<Peer>> copy;
  {
    // The table is copied so that a slow peer delays only this call, not everyone who needs
    // peers_lock. The copied handles keep the peers alive if they are removed meanwhile.
    std::lock_guard<GlobalMutex> lock(state.peers_lock);
    copy = state.peers;
  }
  for (const auto& peer : copy) {
    if (peer.get() != except) send_message(*peer, type, payload);
  }
}

// The caller must hold its own handle to peer: the erase drops the table's, and peer is still read
// after it. Peers are matched by identity, since several can share an address. A peer that is not
// in the table is no error.
void remove_peer(NodeState& state, const Peer& peer) {
  state.sync.peer_left(peer.stats.id);
  {
    std::lock_guard<GlobalMutex> lock(state.peers_lock);
    for (auto it = state.peers.begin(); it != state.peers.end(); ++it) {
      if (it->get() == &peer) {
        state.peers.erase(it);
        break;
      }
    }
  }
  if (!peer.advertised.empty() && !peer.dialled.empty()) {
    std::lock_guard<GlobalMutex> lock(state.addr_lock);
    state.connected_addrs.erase(peer.advertised);
    state.retry_after[peer.advertised] = calendar_now() + RETRY_AFTER_CLOSE;
  }
}

namespace {

void add_to_table(NodeState& state, const std::shared_ptr<Peer>& peer) {
  std::lock_guard<GlobalMutex> lock(state.peers_lock);
  state.peers.push_back(peer);
}

}  // namespace

// Picks a random address among those whose source has the fewest connected addresses, which
// spreads the connections over sources. Returns an empty string when nothing can be dialled now. A
// returned address is already marked connected, so the caller must dial it or take the mark off.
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
  // Two classes, each with its own least-loaded sources: [0] addresses that worked or were given at start-up,
  // [1] the rest, however many sources they come from.
  std::vector<const std::string*> eligible[2];
  size_t least[2] = {SIZE_MAX, SIZE_MAX};
  for (const std::string& a : state.addr_book) {
    if (state.connected_addrs.count(a) != 0 || state.self_addrs.count(a) != 0) continue;
    auto retry = state.retry_after.find(a);
    if (retry != state.retry_after.end() && retry->second > now) continue;
    const int cls = state.addr_worked.count(a) != 0 || source(a) == START_UP_SOURCE ? 0 : 1;
    const size_t l = load(a);
    // Keeps the addresses tied for the lowest load so far. With loads 2, 1, 1, 3 the first is
    // dropped when the second arrives, the third joins it, and the fourth is skipped.
    if (l > least[cls]) continue;
    if (l < least[cls]) {
      least[cls] = l;
      eligible[cls].clear();
    }
    eligible[cls].push_back(&a);
  }
  if (eligible[0].empty() && eligible[1].empty()) return std::string();
  // When both classes have candidates each gets half the picks, however many addresses the other
  // holds.
  const int cls = eligible[0].empty() ? 1 : eligible[1].empty() ? 0 : static_cast<int>(random(2));
  const std::string a = *eligible[cls][random(eligible[cls].size())];
  // Both marks are set under the lock that covered the choice, so a second call cannot pick the
  // same address. The retry time outlasts the connected mark and holds off an immediate redial.
  state.retry_after[a] = now + RETRY_AFTER_DIAL;
  state.connected_addrs.insert(a);
  return a;
}

// Accepts whole seconds from 1 up to the default period, so a setting can only shorten it: "30"
// gives 30'000'000'000, while "30s", "0" and a missing value give the default. The upper bound
// also keeps the multiplication from overflowing.
int64_t parse_rotation_seconds(const char* value) {
  if (value == nullptr) return ROTATION_PERIOD_NS;
  char* end = nullptr;
  const long long seconds = std::strtoll(value, &end, 10);
  if (end == value || *end != '\0' || seconds < 1 || seconds > ROTATION_PERIOD_NS / 1'000'000'000) {
    return ROTATION_PERIOD_NS;
  }
  return seconds * 1'000'000'000;
}

int64_t rotation_period_ns() {
  // Read once, on the first call; later changes to the environment have no effect.
  static const int64_t period = parse_rotation_seconds(std::getenv("QUORIX_TEST_ROTATION_SECONDS"));
  return period;
}

ManagerStep manager_step(int64_t* last_rotation_ns, int64_t now_ns, size_t outbound, bool rotating,
                         int64_t period) {
  // Restarting the clock while slots are free means a rotation comes only after a full period with
  // the slots taken.
  if (outbound < MAX_OUTBOUND_PEERS) {
    *last_rotation_ns = now_ns;
    return ManagerStep::Dial;
  }
  if (rotating || now_ns - *last_rotation_ns < period) return ManagerStep::Wait;
  *last_rotation_ns = now_ns;
  return ManagerStep::Rotate;
}

// Call under the lock that guards peers, before the newcomer is added: the strict comparisons
// leave room for one more. Peers with a dialled address are outbound and do not count.
bool inbound_has_room(const std::vector<std::shared_ptr<Peer>>& peers, const std::string& ip) {
  size_t inbound = 0, same_address = 0;
  for (const auto& p : peers) {
    if (!p->dialled.empty()) continue;
    ++inbound;
    if (p->ip == ip) ++same_address;
  }
  return inbound < MAX_INBOUND_PEERS && same_address < MAX_INBOUND_PER_ADDRESS;
}

void announce_pool(NodeState& state) {
  std::vector<std::shared_ptr<Peer>> copy;
  {
    std::lock_guard<GlobalMutex> lock(state.peers_lock);
    copy = state.peers;
  }
  for (const auto& peer : copy) {
    std::vector<Hash32> batch;
    {
      // The batch is taken off under the lock and sent after it is released, so threads adding
      // txids do not wait for the network. What exceeds one message stays queued, in order, for
      // the next call.
      std::lock_guard<std::mutex> lock(peer->announce_lock);
      std::vector<Hash32>& queue = peer->to_announce;
      const size_t n = std::min(queue.size(), MAX_TXIDS_PER_MESSAGE);
      batch.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(n));
    }
    if (!batch.empty()) send_message(*peer, MSG_INV_TX, encode_txids(batch));
  }
}

int listen_for_peers(uint16_t port) { return tcp_listen("0.0.0.0", port, LISTEN_BACKLOG); }

// Returns a connected descriptor that the caller must close, or -1 once the node stops or the
// listening socket fails for good.
int accept_next(NodeState& state, int listen_fd, std::string* ip, const char* who) {
  bool failing = false;
  while (state.running) {
    // Bounded, so a stop is noticed while nobody connects.
    if (!wait_readable(listen_fd, std::chrono::milliseconds(STOP_POLL_MS))) continue;
    const int fd = tcp_accept(listen_fd, ip);
    if (fd >= 0) {
      if (failing) log_line(std::string(who) + ": accepting again");
      return fd;
    }
    // Saved at once, because later calls such as logging may change errno.
    const int err = errno;
    if (!state.running) break;
    switch (accept_failure(err)) {
      case AcceptFailure::Retry:
        continue;
      case AcceptFailure::Wait:
        // Logged only on the first failure in a row; failing also lets the next success report the
        // recovery.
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
    if (!state.running) {
      close_socket(fd);
      break;
    }
    if (is_banned(state, ip)) {
      close_socket(fd);
      continue;
    }
    // Without the timeout a peer that never reads would block every sender to it for good.
    if (!set_send_timeout(fd, PEER_SEND_TIMEOUT_SECONDS)) {
      close_socket(fd);
      continue;
    }
    // From here the Peer owns fd, so the paths below drop their handle instead of calling
    // close_socket.
    auto peer = std::make_shared<Peer>(fd, ip, std::string());
    bool room;
    {
      // The room check and the insertion share one lock, so no other peer can take the place in
      // between.
      std::lock_guard<GlobalMutex> lock(state.peers_lock);
      room = inbound_has_room(state.peers, ip);
      if (room) state.peers.push_back(peer);
    }
    if (!room) continue;  // the last handle goes here, closing the socket
    log_line("inbound peer from " + ip);
    try {
      state.threads.start([&state, peer] { message_loop(state, peer); });
    } catch (const std::system_error&) {
      // No thread for it: drop the connection rather than leave a dead entry in the table.
      remove_peer(state, *peer);
    }
  }
  close_socket(listen_fd);
}

namespace {

// Starts the outbound thread for a, an address pick_address_to_dial has marked connected.
void dial(NodeState& state, const std::string& a, std::weak_ptr<Peer> replaces = {}) {
  const std::pair<std::string, uint16_t> target = split_address(a);
  // Counted before the thread exists, so the manager's next pass already sees it. outbound_thread
  // counts it down; if the thread cannot start, the handler below undoes both the count and the
  // connected mark.
  ++state.dials_in_flight;
  try {
    state.threads.start([&state, target, a, replaces = std::move(replaces)] {
      outbound_thread(state, target.first, target.second, a, replaces);
    });
  } catch (const std::system_error&) {
    --state.dials_in_flight;
    std::lock_guard<GlobalMutex> lock(state.addr_lock);
    state.connected_addrs.erase(a);
  }
}

bool address_connected(NodeState& state, const std::string& a) {
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  return state.connected_addrs.count(a) != 0;
}

// A rotation under way: the replacement's address, the peer it replaces, and when the dial started.
struct Rotation {
  std::string to;
  // Weak, so that this record does not keep the peer alive and its expiry shows that the peer is
  // gone.
  std::weak_ptr<Peer> old;
  int64_t started_ns = 0;
};

}  // namespace

void connection_manager_thread(NodeState& state) {
  const int64_t period = rotation_period_ns();
  // Starting from now, not zero, puts the first rotation at least a full period away.
  int64_t last_rotation = monotonic_ns();
  std::optional<Rotation> rotation;
  while (state.running) {
    const int64_t now = monotonic_ns();
    std::vector<std::shared_ptr<Peer>> outbound;
    std::shared_ptr<Peer> replacement;
    {
      std::lock_guard<GlobalMutex> lock(state.peers_lock);
      for (const auto& p : state.peers) {
        if (p->dialled.empty()) continue;
        outbound.push_back(p);
        if (rotation && p->dialled == rotation->to) replacement = p;
      }
    }
    if (rotation) {
      if (rotation->old.expired()) {
        rotation.reset();  // replaced, or it left by itself and the replacement took its slot
      } else if (!address_connected(state, rotation->to)) {
        rotation.reset();  // the dial failed or the replacement left: try another address on this pass
        // Backdating by one period makes manager_step see exactly period elapsed, which is enough
        // to rotate again on this pass if the slots are full.
        last_rotation = now - period;
      } else if (now - rotation->started_ns >= ROTATION_HANDSHAKE_NS) {
        if (replacement) shutdown_socket(replacement->socket);
        rotation.reset();
        last_rotation = now - period;
      }
    }
    // Dials under way count as taken slots; otherwise each pass would start more while earlier
    // ones were still connecting.
    const size_t dialling = state.dials_in_flight.load();
    switch (manager_step(&last_rotation, now, outbound.size() + dialling, rotation.has_value(), period)) {
      case ManagerStep::Dial: {
        std::string a = pick_address_to_dial(state, calendar_now());
        if (!a.empty()) dial(state, a);
        break;
      }
      case ManagerStep::Rotate: {
        // The slots can all be taken by dials, leaving no peer to replace. manager_step has
        // already restarted the clock, so the next attempt waits a full period, as it does when no
        // address is found.
        if (outbound.empty()) break;
        // The fresh address is picked while the old peer still counts as connected, so it cannot be picked again.
        std::string a = pick_address_to_dial(state, calendar_now());
        if (a.empty()) break;
        const std::shared_ptr<Peer>& old = outbound[random_below(outbound.size())];
        log_line("rotating outbound peer " + old->dialled + " -> " + a);
        rotation = Rotation{a, old, now};
        dial(state, a, old);
        break;
      }
      case ManagerStep::Wait:
        break;
    }
    // Handles kept through the pause would hold departed peers alive, with their sockets open, and
    // rotation->old would not expire.
    outbound.clear();
    replacement.reset();
    announce_pool(state);
    flush_peers_file(state);
    pause_while_running(state, MANAGER_PERIOD_MS);
  }
}

// Runs one dial and, if it succeeds, the whole life of the connection. address is the string that
// was marked connected, and the mark is released at the end on both paths.
void outbound_thread(NodeState& state, std::string host, uint16_t port, std::string address,
                     std::weak_ptr<Peer> replaces) {
  std::string dialled = host + ":" + std::to_string(port);
  int fd = tcp_connect_by(host, port, SocketClock::now() + std::chrono::seconds(DIAL_TIMEOUT_SECONDS),
                          [&state] { return !state.running; });
  // A connection completed as the node stops is not taken up: nothing would be said over it. Nor one without the
  // send timeout: a peer that never reads would block every sender to it for good.
  if (fd >= 0 && (!state.running || !set_blocking(fd) || !set_send_timeout(fd, PEER_SEND_TIMEOUT_SECONDS))) {
    close_socket(fd);
    fd = -1;
  }
  --state.dials_in_flight;
  if (fd < 0) {
    std::lock_guard<GlobalMutex> lock(state.addr_lock);
    state.retry_after[dialled] = calendar_now() + RETRY_AFTER_FAILED_CONNECT;
  } else {
    auto peer = std::make_shared<Peer>(fd, host, dialled);
    // Set before the peer enters the table, where other threads can reach it.
    peer->replaces = std::move(replaces);
    add_to_table(state, peer);
    log_line("connected to " + dialled);
    message_loop(state, peer);
  }
  std::lock_guard<GlobalMutex> lock(state.addr_lock);
  state.connected_addrs.erase(address);
}
