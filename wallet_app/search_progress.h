// The progress line of a long block search at a terminal: hashes tried and the rate, rewritten in place at most
// once a second. It only formats; the caller decides whether standard output is a terminal at all.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

class SearchProgress {
 public:
  using Clock = std::chrono::steady_clock;

  // A search for the block at height that began at start.
  SearchProgress(uint64_t height, Clock::time_point start);

  // What to write after hashes tries at now: "" until a second has passed since the start and since the last line
  // given, then "\r  searching block <height>: <hashes> hashes, <rate> H/s", padded with blanks over any longer
  // line before it.
  std::string update(uint64_t hashes, Clock::time_point now);

  // Blanks over the last line given and returns to its start; "" when none was given.
  std::string erase() const;

 private:
  uint64_t height_;
  Clock::time_point start_;
  Clock::time_point next_;
  size_t shown_ = 0;  // length of the last line given, without its "\r"
};
