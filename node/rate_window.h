// Events per whole second over the last minute (blocks accepted, hashes tried) and the rate they make. Lock-free:
// add() is a compare-and-swap on one bucket, so the miner's hash loop and the relay path take no lock for it and a
// reader never holds them up. Nothing here fails; a count of more than 2^32 - 1 in one second saturates there.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

constexpr int64_t RATE_WINDOW_SECONDS = 60;

class RateWindow {
 public:
  // n events at monotonic time now_ns (not negative).
  void add(uint64_t n, int64_t now_ns);

  // Events per second from since_ns to now_ns, over at most the last RATE_WINDOW_SECONDS: the events of the whole
  // seconds from since_ns's second on, and of no second older than the window's, divided by the time those seconds
  // cover up to now_ns (never less than one second, so a first burst does not read as a huge rate).
  double rate(int64_t now_ns, int64_t since_ns) const;

 private:
  // Each bucket holds (second + 1) in its high 32 bits and that second's count in its low 32 bits; 0 is empty.
  std::array<std::atomic<uint64_t>, RATE_WINDOW_SECONDS> buckets_{};
};
