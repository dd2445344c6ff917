// The node's one process-wide shared state: chain and mempool, peer table, address book, misbehaviour records, the
// locks that guard them and the node's threads. Created before the first thread starts; every thread is started
// through `threads` and joined before the state is destroyed.
//
// Lock rule: the four global locks are never held two at a time (GlobalMutex aborts the process if a thread tries),
// and a peer's send_lock is taken only while none of them is held. File writes: chain.dat and mempool.dat under
// chain_lock, peers.dat under addr_lock. Leaf locks (rpc_lock, the locks inside saves and threads) are held only for
// a few lines, with no other lock taken meanwhile. batch_lock is taken with no global lock held and may take chain_lock
// inside.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "chain/chainstate.h"
#include "chain/check_pool.h"
#include "chain/files.h"
#include "chain/mempool.h"
#include "chain/params.h"
#include "chain/state_files.h"
#include "crypto/pow.h"
#include "node/chain_index.h"
#include "node/file_saves.h"
#include "node/locks.h"
#include "node/peer.h"
#include "node/rate_window.h"
#include "node/sync_progress.h"
#include "node/thread_group.h"

constexpr const char* CHAIN_FILE = "chain.dat";
constexpr const char* MEMPOOL_FILE = "mempool.dat";
constexpr const char* PEERS_FILE = "peers.dat";
// The explorer index's snapshot, beside the state files of chain.dat (undo.dat, utxo.dat; see chain/state_files.h).
constexpr const char* CHAIN_INDEX_FILE = "chainindex.dat";
// How far the tip may grow past the last snapshots of the UTXO set and the explorer index before they are written
// again: the most blocks a start after a crash has to replay. They are also written when the node stops on a
// signal, and when a start had to replay.
constexpr uint64_t SNAPSHOT_INTERVAL = 10'000;

// The longest a thread goes without looking at NodeState::running while it waits for something a stop cannot cut
// short (a connection to accept, a dial, the connection manager's pause).
constexpr int64_t STOP_POLL_MS = 100;

// Calendar seconds since 1970 (the "now" of bans, retries and block time rules).
int64_t calendar_now();
// Monotonic nanoseconds (the flood limiter's clock).
int64_t monotonic_ns();

// The built-in miner as getmininginfo reports it, counted by the miner threads without a lock.
struct MiningStats {
  std::atomic<uint32_t> threads{0};       // miner threads hashing now
  std::atomic<uint64_t> blocks_found{0};  // mined here and accepted, since the process started
  std::atomic<int64_t> since_ns{0};       // monotonic: when the first thread began hashing; 0 = never
  RateWindow hashes;
};

// One open RPC connection as the listener sees it when the table is full.
struct RpcSlot {
  int fd = -1;
  // From the first byte of a request until its reply has been sent.
  bool mid_request = false;
  // Monotonic nanoseconds: when the current request began, or (between requests) when the connection fell idle.
  int64_t since_ns = 0;
  // Shut down by the listener to make room; its own thread has yet to notice and close it.
  bool evicted = false;
};
using RpcTable = std::map<uint64_t, RpcSlot>;

struct NodeState {
  // A genesis-only chain of the network p, which must outlive the state.
  explicit NodeState(const ChainParams& p);
  NodeState(const NodeState&) = delete;
  NodeState& operator=(const NodeState&) = delete;

  // Guarded by chain_lock, together with every write of chain.dat and mempool.dat.
  GlobalMutex chain_lock{"chain_lock"};
  // Fixed for the life of the state: the network of chain (the same object as chain.params()).
  const ChainParams& params;
  // One worker per core for the signature checks of the blocks chain connects; start-up hands it to chain once
  // chain.dat is loaded. Declared before chain, so it outlives it.
  CheckPool check_pool{std::thread::hardware_concurrency()};
  ChainState chain;
  // Indexes chain for the explorer and getutxos, registered as its listener. Whoever replaces chain (start-up
  // loading chain.dat) rebuilds it and registers it again.
  ChainIndex chain_index{chain};
  Mempool mempool;
  // Checks the blocks that arrive from peers or RPC; used only under chain_lock.
  PowScratchpad check_scratchpad;
  // Hash the headers of a batch of blocks from a peer on check_pool ahead of accepting them (see precheck_blocks),
  // one per worker, made on first use. Guarded by batch_lock, held while one batch is hashed; chain_lock may be
  // taken inside it, never the other way round.
  std::mutex batch_lock;
  std::vector<std::unique_ptr<PowLanes>> batch_lanes;
  // What chain.dat and mempool.dat hold, so a save writes only what changed; used only under chain_lock.
  ChainFileSaver chain_file{CHAIN_FILE};
  MempoolFileSaver mempool_file{MEMPOOL_FILE};
  // The state files beside chain.dat, so a start need not replay the chain; used only under chain_lock.
  StateFileSaver state_files{state_files_of(CHAIN_FILE)};

  // Guarded by peers_lock: every open connection, in order of joining.
  GlobalMutex peers_lock{"peers_lock"};
  std::vector<std::shared_ptr<Peer>> peers;

  // Guarded by addr_lock, together with every read and write of peers.dat. Ordered by plain byte comparison.
  GlobalMutex addr_lock{"addr_lock"};
  std::set<std::string> addr_book;
  std::set<std::string> self_addrs;
  std::set<std::string> connected_addrs;
  std::map<std::string, int64_t> retry_after;  // calendar seconds
  // Who taught each address (a peer's host, whatever its ports, or a local source such as the start-up list), and
  // each source's addresses; kept in memory only, so the dial choice can spread over sources and one source cannot
  // fill the book. peers.dat entries have the source "". Changed only through node/addr_book.h.
  std::map<std::string, std::string> addr_source;
  std::map<std::string, std::set<std::string>> source_addrs;
  // Addresses of the book that this process dialled and completed a handshake with: kept when the book is full.
  std::set<std::string> addr_worked;
  // The book changed since peers.dat was last written; when that was (monotonic nanoseconds, 0 = never).
  bool peers_dirty = false;
  int64_t peers_written_ns = 0;

  // Guarded by ban_lock.
  GlobalMutex ban_lock{"ban_lock"};
  std::map<std::string, int64_t> ban_until;  // calendar seconds; entries are never removed
  std::map<std::string, int32_t> scores;

  // Cleared once, when the node stops; every thread returns soon after it sees it cleared.
  std::atomic<bool> running{true};
  // The operator's figures (getsyncinfo, getmininginfo); each keeps its own counting off the global locks.
  SyncProgress sync{monotonic_ns()};
  MiningStats mining;
  // Outbound dials whose connect has not finished yet; they hold outbound slots (see node/connections.h).
  std::atomic<size_t> dials_in_flight{0};

  // Guarded by rpc_lock, a leaf (no other lock is taken while it is held): every open RPC connection, by the number
  // the listener gave it. The listener adds an entry at accept and may shut an entry's socket down (never close it)
  // to make room; the connection's own thread updates its entry and removes it before closing the socket, so a
  // listed fd is always the connection's own. At most MAX_RPC_CONNECTIONS entries are not evicted.
  std::mutex rpc_lock;
  RpcTable rpc_connections;
  uint64_t next_rpc_connection = 0;

  // The outcome of the last write of each file, so a failing file is reported once (its own lock, a leaf).
  FileSaves saves;

  // Written once before any thread starts, read-only afterwards.
  uint64_t local_nonce = 0;
  uint16_t listen_port = 0;
  int64_t start_time = 0;

  // Every thread of the node but the main one. Declared last, so that it is destroyed first: should the state go
  // while a thread still runs, its destructor waits for the thread before anything the thread uses is gone.
  ThreadGroup threads;
};

// Sleeps for ms milliseconds, or less: returns within STOP_POLL_MS once state.running is cleared.
void pause_while_running(const NodeState& state, int64_t ms);

// The stop, once running is cleared: shuts down the socket of every peer connection and every RPC connection, so a
// thread blocked in a read or write on one returns at once. Connections that join the tables later see running
// cleared before they first wait. Requires: no global lock held.
void wake_connections(NodeState& state);

// Loads chain.dat into state.chain as the node keeps it (blocks read back from the file on demand), taking the UTXO
// set, the undo records and the explorer index from the state files where they still describe chain.dat; what had
// to be replayed is written to them at once, so the next start need not replay it again. The index is registered as
// the chain's listener, and chain_file takes chain.dat as loaded, so the first save after start-up appends like every
// later one. False when chain.dat is missing or does not load; state.chain is then unchanged.
// Requires: no other thread uses state yet.
[[nodiscard]] bool load_chain_file(NodeState& state);

// Loads mempool.dat into state.mempool against the chain's tip (the transactions that no longer fit are shed), and
// lets mempool_file take the file as known when nothing was shed. False when the file is missing or unreadable
// (what loaded before a damaged part stays). Requires: no other thread uses state yet.
[[nodiscard]] bool load_mempool_file(NodeState& state);

// Makes chain.dat hold the active chain (appending where it can), then keeps the chain's blocks in it rather than in
// memory, brings undo.dat up to it, and writes the snapshots (save_snapshots) when SNAPSHOT_INTERVAL blocks have
// passed. A failed write is reported through saves and the blocks stay where they were. Requires: chain_lock held.
void save_chain_file(NodeState& state);

// Writes utxo.dat and chainindex.dat for the current tip. A failed write is reported through saves; the files
// written before stay. Requires: chain_lock held.
void save_snapshots(NodeState& state);

// The chain's index, first brought up to the chain when something replaced the chain behind its back.
// Requires: chain_lock held.
const ChainIndex& current_index(NodeState& state);

