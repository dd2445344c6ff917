// One open peer connection, inbound or outbound, shared through std::shared_ptr by the peer table, the thread
// running its message loop and any thread sending to it. Only the socket, send_lock and the announcement queue
// (under announce_lock) are touched by other threads; every other field belongs to the connection's own thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "chain/primitives.h"
#include "node/locks.h"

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
};
