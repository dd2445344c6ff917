/*
 * Formats a search counter that redraws itself on one terminal line: update limits how often a
 * line is given and records its width in shown_, which its own padding and erase both depend on.
 */
#include "wallet_app/search_progress.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr std::chrono::seconds PROGRESS_INTERVAL{1};

}  // namespace

SearchProgress::SearchProgress(uint64_t height, Clock::time_point start)
    : height_(height), start_(start), next_(start + PROGRESS_INTERVAL) {}

std::string SearchProgress::update(uint64_t hashes, Clock::time_point now) {
  if (now < next_) return "";
  // Counted from now rather than from the old deadline, so a late call is not followed by a burst
  // of overdue lines.
  next_ = now + PROGRESS_INTERVAL;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  char text[128];
  int n = std::snprintf(text, sizeof text, "  searching block %llu: %llu hashes, %.1f H/s",
                        static_cast<unsigned long long>(height_), static_cast<unsigned long long>(hashes),
                        seconds > 0 ? static_cast<double>(hashes) / seconds : 0.0);
  std::string line(text, n > 0 ? static_cast<size_t>(n) : 0);
  // No escape sequence clears the rest of the line: blanks do the same on every terminal and under NO_COLOR.
  const size_t length = line.size();
  // After a 50-character line, one of 47 gets 3 blanks.
  if (length < shown_) line.append(shown_ - length, ' ');
  shown_ = std::max(shown_, length);
  return "\r" + line;
}

std::string SearchProgress::erase() const {
  if (shown_ == 0) return "";
  return "\r" + std::string(shown_, ' ') + "\r";
}
