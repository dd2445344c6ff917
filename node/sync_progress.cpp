/*
 * Keeps the highest height seen from each connected peer and compares the largest of them with our
 * tip to decide whether a sync is running. Peer greetings and accepted blocks raise those heights
 * and can start a run; reaching the best height, or losing the peers ahead, ends it. Accepted
 * blocks also feed the rate behind the log lines and the estimate of time left. The tip is passed
 * in by callers, with the last one remembered for when a peer leaves.
 */
#include "node/sync_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "crypto/bytes.h"
#include "node/log.h"
#include "node/node_state.h"

uint64_t sync_per_mille(uint64_t height, uint64_t best) {
  // Rounded down, so a sync one block short never shows 100.0%.
  if (best == 0 || height >= best) return 1000;
  // The product fits in 64 bits here, so the division is exact: 2999 of 3000 gives 2999000 / 3000
  // = 999, shown as 99.9%.
  if (height <= UINT64_MAX / 1000) return height * 1000 / best;
  return static_cast<uint64_t>(static_cast<double>(height) / static_cast<double>(best) * 1000);
}

std::string sync_line(uint64_t height, uint64_t best, double blocks_per_second) {
  const uint64_t per_mille = sync_per_mille(height, best);
  char buf[160];
  std::snprintf(buf, sizeof buf, "synced to %llu of %llu (%llu.%llu%%, %.1f blocks/s)",
                static_cast<unsigned long long>(height), static_cast<unsigned long long>(best),
                static_cast<unsigned long long>(per_mille / 10), static_cast<unsigned long long>(per_mille % 10),
                blocks_per_second);
  return buf;
}

std::optional<uint64_t> eta_seconds(uint64_t behind, double rate) {
  if (behind == 0) return 0;
  // Written as a negation so that a NaN rate also gives no estimate.
  if (!(rate > 0)) return std::nullopt;
  // 150 blocks at 40 per second take 3.75 seconds, reported as 4.
  const double seconds = std::ceil(static_cast<double>(behind) / rate);
  // Near the top of uint64_t, where converting a larger double would be undefined.
  if (seconds >= 1.8e19) return std::nullopt;
  return static_cast<uint64_t>(seconds);
}

uint64_t SyncProgress::best_locked() const {
  uint64_t best = 0;
  for (const auto& [peer, height] : shown_) best = std::max(best, height);
  return best;
}

double SyncProgress::rate_locked(int64_t now_ns) const {
  return blocks_.rate(now_ns, run_start_ns_ != 0 ? run_start_ns_ : created_ns_);
}

void SyncProgress::peer_announced(uint64_t peer, uint64_t height, uint64_t own_height, int64_t now_ns) {
  std::lock_guard<std::mutex> lock(lock_);
  uint64_t& shown = shown_[peer];
  // A new peer's entry starts at 0, and a later, lower announcement never reduces it.
  shown = std::max(shown, height);
  last_tip_ = std::max(last_tip_, own_height);
  if (!running_ && height > own_height) {
    running_ = true;
    run_start_ns_ = now_ns;
    last_line_ns_ = now_ns;
  }
}

void SyncProgress::peer_left(uint64_t peer) {
  std::lock_guard<std::mutex> lock(lock_);
  shown_.erase(peer);
  // No tip is passed in here, so the last recorded one stands in.
  if (running_ && best_locked() <= last_tip_) running_ = false;
}

std::optional<std::string> SyncProgress::block_accepted(uint64_t peer, uint64_t block_height, uint64_t tip_height,
                                                        int64_t now_ns) {
  blocks_.add(1, now_ns);
  std::lock_guard<std::mutex> lock(lock_);
  last_tip_ = tip_height;
  // Only peers that greeted us are tracked; a block from any other source shows nothing of a peer.
  auto it = shown_.find(peer);
  if (it != shown_.end()) it->second = std::max(it->second, block_height);
  const uint64_t best = best_locked();
  if (!running_) {
    if (best > tip_height) {
      running_ = true;
      run_start_ns_ = now_ns;
      // Starts the gap now, so the first progress line waits a full SYNC_LINE_GAP_NS.
      last_line_ns_ = now_ns;
    }
    return std::nullopt;
  }
  if (tip_height >= best) {
    running_ = false;
    // The tip serves as both figures, so the closing line reads 100.0% even when the tip has
    // passed best.
    return sync_line(tip_height, tip_height, rate_locked(now_ns));
  }
  if (now_ns - last_line_ns_ < SYNC_LINE_GAP_NS) return std::nullopt;
  last_line_ns_ = now_ns;
  return sync_line(tip_height, best, rate_locked(now_ns));
}

SyncFigures SyncProgress::figures(uint64_t tip_height, int64_t now_ns) const {
  std::lock_guard<std::mutex> lock(lock_);
  SyncFigures f;
  f.height = tip_height;
  f.best = best_locked();
  f.syncing = f.best > tip_height;
  f.blocks_per_second = rate_locked(now_ns);
  f.eta_seconds = eta_seconds(f.syncing ? f.best - tip_height : 0, f.blocks_per_second);
  return f;
}

uint64_t coinbase_height(const Block& b) {
  // The height is read from eight bytes, so a shorter unlock counts as having none.
  if (b.txs.empty() || b.txs[0].inputs.empty() || b.txs[0].inputs[0].unlock.size() < 8) return 0;
  return load_le64(b.txs[0].inputs[0].unlock.data());
}

void note_accepted_block(NodeState& state, const Peer* from, const Block& b, uint64_t tip_height) {
  const int64_t now_ns = monotonic_ns();
  if (from != nullptr) {
    from->stats.last_block_height.store(coinbase_height(b), std::memory_order_relaxed);
    from->stats.last_block_at.store(calendar_now(), std::memory_order_relaxed);
  }
  // The line comes back after the progress lock is released, so logging never holds it.
  if (auto line = state.sync.block_accepted(from ? from->stats.id : 0, coinbase_height(b), tip_height, now_ns)) {
    log_line(*line);
  }
}
