// One open peer connection, inbound or outbound, shared through std::shared_ptr by the peer table, the thread
// running its message loop and any thread sending to it. Only the socket, send_lock, the announcement queue (under
// announce_lock) and the atomics of stats are touched by other threads; every other field belongs to the
// connection's own thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/primitives.h"
#include "node/locks.h"

// What the operator's queries show of a connection (getpeerinfo). Atomics, so counting costs no lock on the send and
// receive paths and a reader takes none; mutable, since relay code counts through const handles.
struct PeerStats {
  PeerStats();
  const uint64_t id;            // this process's number for the connection, from 1
  const int64_t connected_ns;   // monotonic
  const int64_t connected_at;   // calendar seconds
  mutable std::atomic<uint64_t> bytes_sent{0}, bytes_received{0};  // whole frames, header included
  mutable std::atomic<uint64_t> messages_sent{0}, messages_received{0};
  mutable std::atomic<bool> greeted{false};           // its MSG_VERSION was taken
  mutable std::atomic<uint64_t> announced_height{0};  // from that MSG_VERSION
  mutable std::atomic<uint16_t> listen_port{0};       // from that MSG_VERSION; 0 = none given
  mutable std::atomic<uint64_t> last_block_height{0};  // the last block from it that we accepted
  mutable std::atomic<int64_t> last_block_at{0};       // when (calendar seconds); 0 = none yet
  // From our MSG_GETADDR at the handshake to its MSG_ADDR (honest nodes send addresses only when asked); -1 until
  // measured. getaddr_sent_ns is the connection thread's own: 0 once the answer came.
  mutable std::atomic<int64_t> rtt_ns{-1};
  int64_t getaddr_sent_ns = 0;
};

struct Peer {
  // Takes ownership of socket; ip is the dotted inbound address or the dialled host text; dialled is "host:port"
  // for an outbound connection and empty for an inbound one.
  Peer(int socket, std::string ip, std::string dialled);
  // The descriptor is closed only here, when no thread can still be sending through it: closing it earlier would
  // let the number be reused by a new connection while a relay is writing to the old one.
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  const int socket;
  SendMutex send_lock;
  const std::string ip;           // key of misbehaviour scores and bans
  std::string advertised;         // ip + ":" + listen port from its MSG_VERSION; empty when that port is 0
  double tokens = -1.0;           // flood allowance; below 0 = not started
  int64_t last_refill = 0;        // monotonic nanoseconds
  uint64_t height = 0;            // from its MSG_VERSION
  uint64_t sync_target = 0;       // height at which the next sync batch is requested; 0 = none
  int64_t last_orphan_request = 0;  // monotonic nanoseconds of the last request an orphan made; 0 = none
  // How far below our tip the last orphan request started, and at which height; both 0 once its blocks connect.
  uint64_t orphan_rewind = 0;
  uint64_t orphan_request_height = 0;
  const std::string dialled;      // empty for inbound
  // A rotation's replacement: the outbound peer it replaces, closed once this one has completed its handshake.
  std::weak_ptr<Peer> replaces;
  // Pooled transactions not yet announced to this peer (filled at its handshake, drained a batch at a time by the
  // connection manager). A leaf lock: nothing else is taken while it is held.
  std::mutex announce_lock;
  std::vector<Hash32> to_announce;
  PeerStats stats;
};
