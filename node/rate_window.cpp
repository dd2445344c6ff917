/*
 * Counts events in a ring of one-second buckets, each one atomic word: add() reuses a bucket a
 * minute later, and rate() skips stale ones by their tag.
 */
#include "node/rate_window.h"

#include <algorithm>

namespace {

constexpr int64_t NS = 1'000'000'000;
constexpr uint64_t COUNT_MASK = 0xFFFFFFFFu;

// The + 1 keeps second 0 apart from an empty bucket: its tag is 1 << 32, not 0.
uint64_t tag_of(int64_t second) { return (static_cast<uint64_t>(second) + 1) << 32; }

}  // namespace

void RateWindow::add(uint64_t n, int64_t now_ns) {
  const int64_t second = now_ns / NS;
  std::atomic<uint64_t>& bucket = buckets_[static_cast<size_t>(second % RATE_WINDOW_SECONDS)];
  const uint64_t tag = tag_of(second);
  uint64_t old = bucket.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    // A bucket still holding an older second starts again from zero.
    const uint64_t count = (old & ~COUNT_MASK) == tag ? old & COUNT_MASK : 0;
    // Clamping n first keeps the sum from wrapping; the outer clamp keeps it out of the tag bits.
    next = tag | std::min<uint64_t>(COUNT_MASK, count + std::min<uint64_t>(n, COUNT_MASK));
  } while (!bucket.compare_exchange_weak(old, next, std::memory_order_relaxed));
}

double RateWindow::rate(int64_t now_ns, int64_t since_ns) const {
  const int64_t now_s = now_ns / NS;
  const int64_t oldest_s = std::max(now_s - RATE_WINDOW_SECONDS + 1, since_ns / NS);
  uint64_t events = 0;
  for (const std::atomic<uint64_t>& bucket : buckets_) {
    const uint64_t v = bucket.load(std::memory_order_relaxed);
    if (v == 0) continue;
    const int64_t second = static_cast<int64_t>(v >> 32) - 1;
    if (second >= oldest_s && second <= now_s) events += v & COUNT_MASK;
  }
  // At 100.5 s with since_ns 0, seconds 41 to 100 count, so the span is 59.5 s.
  const int64_t from_ns = std::max(since_ns, (now_s - RATE_WINDOW_SECONDS + 1) * NS);
  const int64_t span_ns = std::max<int64_t>(NS, now_ns - from_ns);
  return static_cast<double>(events) * NS / static_cast<double>(span_ns);
}
