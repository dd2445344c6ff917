// Peer connections: sending to one peer, relaying to all, the peer table, the listener, the connection manager and
// the outbound dialler (each connection then runs message_loop of node/protocol.h). Every function here takes the
// global locks it needs itself; call them holding none.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "node/addr_book.h"
#include "node/node_state.h"

constexpr size_t MAX_OUTBOUND_DIAL_PEERS = 8;  // dial only while fewer peers are open
constexpr size_t MAX_PEERS = 64;               // close further inbound connections
constexpr int LISTEN_BACKLOG = 8;
constexpr int64_t MANAGER_PERIOD_MS = 3000;
constexpr int64_t RETRY_AFTER_DIAL = 20;
constexpr int64_t RETRY_AFTER_FAILED_CONNECT = 60;
constexpr int64_t RETRY_AFTER_CLOSE = 30;
// Relays, miners and RPC submissions all write to every peer; a peer that stops reading must not hold them up for
// longer than this.
constexpr int PEER_SEND_TIMEOUT_SECONDS = 60;

// One whole message under the peer's send_lock. A failed or timed-out write is not reported to the caller; it shuts
// the connection down (part of a frame may have gone out, so nothing further could be understood), which ends the
// peer's own loop.
void send_message(Peer& peer, uint8_t type, const std::vector<uint8_t>& payload);

// Sends to every peer in the table (copied under peers_lock, sent outside it) except `except` (may be null).
void broadcast(NodeState& state, uint8_t type, const std::vector<uint8_t>& payload, const Peer* except);

// Takes the peer out of the table; a learned advertised address leaves connected_addrs and may be dialled again
// after RETRY_AFTER_CLOSE seconds.
void remove_peer(NodeState& state, const Peer& peer);

// The connection manager's choice among the eligible addresses of the book (neither connected nor a self address,
// retry time come): a uniform random one, taken from the sources (see addr_source) that taught the fewest of the
// connected addresses, so one peer's gossip cannot fill every outbound slot. It is marked connected with a retry
// time of now + RETRY_AFTER_DIAL. Empty when there is none.
std::string pick_address_to_dial(NodeState& state, int64_t now, const RandomBelow& random = random_below);

// At the peer limit the manager still swaps one outbound peer for a freshly dialled random address once per
// ROTATION_PERIOD_NS, so connections made while the book was small (mostly to the seeds) spread out over time
// and separate groups of nodes keep meeting. Inbound connections are never closed for this.
constexpr int64_t ROTATION_PERIOD_NS = 4LL * 60 * 1'000'000'000;
enum class ManagerStep { Dial, Rotate, Wait };
// One pass of the manager with `peers` open connections of which `outbound` were dialled by us: Dial below the
// dial limit (the rotation clock *last_rotation_ns then restarts at now_ns, so a node reaching the limit waits a
// whole period first); at the limit Rotate once the period has passed since *last_rotation_ns (which becomes
// now_ns) if there is an outbound peer to swap, else Wait.
ManagerStep manager_step(int64_t* last_rotation_ns, int64_t now_ns, size_t peers, size_t outbound);

// The peer port's listening socket, on every interface; -1 (nothing left open) when it cannot be bound.
int listen_for_peers(uint16_t port);

// The next connection on listen_fd for a listener (`who` names it in the log: "peer listener", "RPC listener");
// -1 once the socket itself is unusable or the node stops. A program on the same machine can use up the process's
// descriptors (or the system's): that spell is logged once ("<who>: cannot accept (<reason>), retrying") and
// waited out, trying again every ACCEPT_RETRY_MS, with "<who>: accepting again" when it has passed, so a
// listener never ends because of it.
constexpr int ACCEPT_RETRY_MS = 100;
int accept_next(NodeState& state, int listen_fd, std::string* ip, const char* who);

// Thread bodies. listener_thread accepts on listen_fd (from listen_for_peers for port) until accepting fails or
// the node stops, and closes it.
void listener_thread(NodeState& state, int listen_fd, uint16_t port);
void connection_manager_thread(NodeState& state);
void outbound_thread(NodeState& state, std::string host, uint16_t port, std::string address);

