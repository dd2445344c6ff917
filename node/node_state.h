// The node's one process-wide shared state: chain and mempool, peer table, address book, misbehaviour records, and
// the locks that guard them. Created before the first thread starts and never destroyed while one may run.
//
// Lock rule: the four global locks are never held two at a time (GlobalMutex aborts the process if a thread tries),
// and a peer's send_lock is taken only while none of them is held. File writes: chain.dat and mempool.dat under
// chain_lock, peers.dat under addr_lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "chain/params.h"
#include "crypto/pow.h"
#include "node/file_saves.h"
#include "node/locks.h"
#include "node/peer.h"

constexpr const char* CHAIN_FILE = "chain.dat";
constexpr const char* MEMPOOL_FILE = "mempool.dat";
constexpr const char* PEERS_FILE = "peers.dat";

struct NodeState {
  // A genesis-only chain of the network p, which must outlive the state.
  explicit NodeState(const ChainParams& p);
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  // Guarded by chain_lock, together with every write of chain.dat and mempool.dat.
  GlobalMutex chain_lock{"chain_lock"};
  // Fixed for the life of the state: the network of chain (the same object as chain.params()).
  const ChainParams& params;
  ChainState chain;
  Mempool mempool;
  // Checks the blocks that arrive from peers or RPC; used only under chain_lock.
  PowScratchpad check_scratchpad;

  // Guarded by peers_lock: every open connection, in order of joining.
  GlobalMutex peers_lock{"peers_lock"};
  std::vector<std::shared_ptr<Peer>> peers;

  // Guarded by addr_lock, together with every read and write of peers.dat. Ordered by plain byte comparison.
  GlobalMutex addr_lock{"addr_lock"};
  std::set<std::string> addr_book;
  std::set<std::string> self_addrs;
  std::set<std::string> connected_addrs;
  std::map<std::string, int64_t> retry_after;  // calendar seconds

  // Guarded by ban_lock.
  GlobalMutex ban_lock{"ban_lock"};
  std::map<std::string, int64_t> ban_until;  // calendar seconds; entries are never removed
  std::map<std::string, int32_t> scores;

  std::atomic<bool> running{true};

  // The RPC connections open now, at most MAX_RPC_CONNECTIONS. Atomic and under no lock: only the RPC listener
  // thread checks it and counts up, so no other accept comes between the two; each connection's thread counts down
  // as it ends.
  std::atomic<int> open_rpc_connections{0};

  // The outcome of the last write of each file, so a failing file is reported once (its own lock, a leaf).
  FileSaves saves;

  // Written once before any thread starts, read-only afterwards.
  uint64_t local_nonce = 0;
  uint16_t listen_port = 0;
  int64_t start_time = 0;
};

// Calendar seconds since 1970 (the "now" of bans, retries and block time rules).
int64_t calendar_now();
// Monotonic nanoseconds (the flood limiter's clock).
int64_t monotonic_ns();
