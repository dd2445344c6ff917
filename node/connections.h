// Peer connections: sending to one peer, relaying to all, the peer table, the listener, the connection manager and
// the outbound dialler (each connection then runs message_loop of node/protocol.h). Every function here takes the
// global locks it needs itself; call them holding none.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "node/addr_book.h"
#include "node/node_state.h"

// Outbound and inbound connections have separate limits, so connections made to us (by anyone) never stop us
// from dialling peers of our own choosing: a node that only heard from its inbound peers could be fed any chain.
constexpr size_t MAX_OUTBOUND_PEERS = 8;       // the dial target: dial while fewer outbound connections are open
constexpr size_t MAX_INBOUND_PEERS = 64;       // close further inbound connections
constexpr size_t MAX_INBOUND_PER_ADDRESS = 8;  // from one IP address; more are closed at once
constexpr int LISTEN_BACKLOG = 8;
constexpr int64_t MANAGER_PERIOD_MS = 3000;
constexpr int64_t RETRY_AFTER_DIAL = 20;
constexpr int64_t RETRY_AFTER_FAILED_CONNECT = 60;
constexpr int64_t RETRY_AFTER_CLOSE = 30;
// An address that does not answer is given up on after this long rather than the system's minutes: a dial in
// progress holds an outbound slot.
constexpr int DIAL_TIMEOUT_SECONDS = 10;
// Relays, miners and RPC submissions all write to every peer; a peer that stops reading must not hold them up for
// longer than this.
constexpr int PEER_SEND_TIMEOUT_SECONDS = 60;

// One whole message under the peer's send_lock. A failed or timed-out write is not reported to the caller; it shuts
// the connection down (part of a frame may have gone out, so nothing further could be understood), which ends the
// peer's own loop.
void send_message(Peer& peer, uint8_t type, const std::vector<uint8_t>& payload);

// Sends to every peer in the table (copied under peers_lock, sent outside it) except `except` (may be null).
void broadcast(NodeState& state, uint8_t type, const std::vector<uint8_t>& payload, const Peer* except);

// Takes the peer out of the table; for an outbound peer its advertised address leaves connected_addrs and may be
// dialled again after RETRY_AFTER_CLOSE seconds (an inbound peer's address was never marked connected).
void remove_peer(NodeState& state, const Peer& peer);

// The connection manager's choice among the eligible addresses of the book (neither connected nor a self address,
// retry time come). Even odds between two classes, addresses that worked or were given at start-up and the rest,
// so gossip of any volume from any number of sources cannot keep us from dialling peers that have proved real;
// within the class, a uniform random one from the sources (see addr_source) that taught the fewest of the
// connected addresses, so one peer's gossip cannot fill every outbound slot. It is marked connected with a retry
// time of now + RETRY_AFTER_DIAL. Empty when there is none.
std::string pick_address_to_dial(NodeState& state, int64_t now, const RandomBelow& random = random_below);

// With every outbound slot taken the manager still swaps one outbound peer for a freshly dialled random address
// once per rotation period, so connections made while the book was small (mostly to the seeds) spread out over
// time and separate groups of nodes keep meeting. The replacement is dialled first; only when it has completed its
// handshake is the peer it replaces closed (see handle_version), so a rotation to an address that does not answer
// costs nothing, and the next pass tries another. Inbound connections are never closed for this.
constexpr int64_t ROTATION_PERIOD_NS = 4LL * 60 * 1'000'000'000;
// A replacement that has not completed its handshake this long after the dial is closed and the rotation tried
// again with another address.
constexpr int64_t ROTATION_HANDSHAKE_NS = 30LL * 1'000'000'000;
// ROTATION_PERIOD_NS, or a shorter period for tests from QUORIX_TEST_ROTATION_SECONDS (1 to 240, read once).
int64_t rotation_period_ns();
[[nodiscard]] int64_t parse_rotation_seconds(const char* value);

enum class ManagerStep { Dial, Rotate, Wait };
// One pass of the manager with `outbound` outbound connections open or being dialled and `rotating` true while a
// rotation's replacement is being dialled or greeted: Dial below MAX_OUTBOUND_PEERS (the rotation clock
// *last_rotation_ns then restarts at now_ns, so a node reaching the target waits a whole period first); at the
// target Rotate once `period` has passed since *last_rotation_ns (which becomes now_ns) and no rotation is under
// way, else Wait.
ManagerStep manager_step(int64_t* last_rotation_ns, int64_t now_ns, size_t outbound, bool rotating,
                         int64_t period = ROTATION_PERIOD_NS);

// Whether the listener keeps an inbound connection from ip, given the peer table: fewer than MAX_INBOUND_PEERS
// inbound connections and fewer than MAX_INBOUND_PER_ADDRESS from ip. Requires: peers_lock held.
[[nodiscard]] bool inbound_has_room(const std::vector<std::shared_ptr<Peer>>& peers, const std::string& ip);

// Sends the next MAX_TXIDS_PER_MESSAGE txids of each peer's announcement queue as one MSG_INV_TX (the manager
// does this on every pass, so a new peer learns a full pool over a few minutes without tripping a flood limit).
void announce_pool(NodeState& state);

// The peer port's listening socket, on every interface; -1 (nothing left open) when it cannot be bound.
[[nodiscard]] int listen_for_peers(uint16_t port);

// The next connection on listen_fd for a listener (`who` names it in the log: "peer listener", "RPC listener");
// -1 once the socket itself is unusable or the node stops (noticed within STOP_POLL_MS, with nothing logged). A program on the same machine can use up the process's
// descriptors (or the system's): that spell is logged once ("<who>: cannot accept (<reason>), retrying") and
// waited out, trying again every ACCEPT_RETRY_MS, with "<who>: accepting again" when it has passed, so a
// listener never ends because of it.
constexpr int ACCEPT_RETRY_MS = 100;
[[nodiscard]] int accept_next(NodeState& state, int listen_fd, std::string* ip, const char* who);

// Thread bodies, each returning within STOP_POLL_MS of state.running being cleared (a connection's own loop once
// wake_connections has shut its socket down); the threads they start are of state.threads. listener_thread accepts
// on listen_fd (from listen_for_peers for port) until accepting fails or the node stops, and closes it.
// outbound_thread dials address (marked connected by pick_address_to_dial) within DIAL_TIMEOUT_SECONDS, giving up
// when the node stops, and runs the connection; `replaces` is the peer a rotation replaces (may be empty).
void listener_thread(NodeState& state, int listen_fd, uint16_t port);
void connection_manager_thread(NodeState& state);
void outbound_thread(NodeState& state, std::string host, uint16_t port, std::string address,
                     std::weak_ptr<Peer> replaces);

