// How far the node is behind its peers and how fast it catches up: the heights its connected peers have shown,
// the blocks it accepts per second, and the log lines of a sync ("synced to <height> of <best> (<percent>%,
// <blocks/s> blocks/s)"), at most one per SYNC_LINE_GAP_NS while a sync runs and one when it reaches the best
// height. A sync runs from the moment a peer shows a height above our tip until the tip reaches the best height,
// or ends silently when the peers that were ahead leave. Nothing here fails; every time is passed in.
//
// Its lock is a leaf held for a few lines (no other lock is taken under it, and no global lock is held when it is
// taken), and counting the blocks takes none.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "chain/primitives.h"
#include "node/rate_window.h"

constexpr int64_t SYNC_LINE_GAP_NS = 10'000'000'000;

// height against best in tenths of a percent, rounded down: 1000 only at (or above) the best height, and for a best
// of 0.
uint64_t sync_per_mille(uint64_t height, uint64_t best);

// "synced to <height> of <best> (<percent>%, <blocks/s> blocks/s)": the percentage from sync_per_mille, the rate
// with one decimal.
std::string sync_line(uint64_t height, uint64_t best, double blocks_per_second);

// What getsyncinfo reports. best is the highest height a connected peer has shown (0 with no peers); eta_seconds
// is empty while behind with no blocks coming.
struct SyncFigures {
  uint64_t height = 0;
  uint64_t best = 0;
  bool syncing = false;  // best > height
  double blocks_per_second = 0;
  std::optional<uint64_t> eta_seconds;
};

// Whole seconds (rounded up) to cover `behind` blocks at `rate` blocks per second: 0 when nothing is behind, empty
// when blocks are behind and none come.
[[nodiscard]] std::optional<uint64_t> eta_seconds(uint64_t behind, double rate);

class SyncProgress {
 public:
  explicit SyncProgress(int64_t created_ns) : created_ns_(created_ns) {}
  SyncProgress(const SyncProgress&) = delete;
  SyncProgress& operator=(const SyncProgress&) = delete;

  // Peer `peer` (PeerStats::id) greeted us at `height` while our tip was at own_height: a height above the tip
  // starts a sync.
  void peer_announced(uint64_t peer, uint64_t height, uint64_t own_height, int64_t now_ns);
  // The peer's connection ended; a sync whose peers ahead have all left ends without a line.
  void peer_left(uint64_t peer);
  // A block at block_height was accepted, from `peer` (0: from no peer: RPC, our miners), and the tip is now at
  // tip_height. The line to log, when one is due.
  [[nodiscard]] std::optional<std::string> block_accepted(uint64_t peer, uint64_t block_height, uint64_t tip_height,
                                                          int64_t now_ns);

  // With our tip at tip_height. The rate counts from the start of the sync that runs (or ran last), over at most
  // the last minute.
  SyncFigures figures(uint64_t tip_height, int64_t now_ns) const;

 private:
  uint64_t best_locked() const;
  double rate_locked(int64_t now_ns) const;

  const int64_t created_ns_;
  RateWindow blocks_;
  mutable std::mutex lock_;
  // Guarded by lock_.
  std::map<uint64_t, uint64_t> shown_;  // peer -> the highest height it announced or sent a block at
  bool running_ = false;
  int64_t run_start_ns_ = 0;  // the last sync's start, 0 before the first
  int64_t last_line_ns_ = 0;
  uint64_t last_tip_ = 0;
};

struct NodeState;
struct Peer;

// The node's one call from block acceptance: block b, from peer `from` (null when from no peer), was accepted and
// the tip is now at tip_height. Logs the sync line when one is due. Requires: no global lock held.
void note_accepted_block(NodeState& state, const Peer* from, const Block& b, uint64_t tip_height);

// The height an accepted block holds at the start of its coinbase's unlock (block acceptance checks it); 0 for a
// block without one.
uint64_t coinbase_height(const Block& b);
