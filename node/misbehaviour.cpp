/*
 * Keeps a running score per IP in state.scores and, once it reaches the threshold, replaces it
 * with a timed entry in state.ban_until, which is_banned compares with the clock.
 */
#include "node/misbehaviour.h"

#include <mutex>

#include "node/log.h"

int32_t add_misbehaviour(NodeState& state, const std::string& ip, int32_t points, const std::string& reason,
                         int64_t now) {
  if (ip.empty()) return 0;
  int32_t total;
  {
    std::lock_guard<GlobalMutex> lock(state.ban_lock);
    total = state.scores[ip] += points;
  }
  if (total > BAN_THRESHOLD - 1) {
    // Called after the block above has released ban_lock: ban_ip takes it again, and GlobalMutex
    // aborts a thread that holds two.
    ban_ip(state, ip, reason + ", score " + std::to_string(total), now);
    return 0;
  }
  log_line("misbehaving " + ip + " +" + std::to_string(points) + " (" + reason + ", score " + std::to_string(total) +
           "/" + std::to_string(BAN_THRESHOLD) + ")");
  return total;
}

void ban_ip(NodeState& state, const std::string& ip, const std::string& reason, int64_t now) {
  if (ip.empty()) return;
  {
    std::lock_guard<GlobalMutex> lock(state.ban_lock);
    state.ban_until[ip] = now + BAN_SECONDS;
    state.scores.erase(ip);
  }
  log_line("banned " + ip + " (" + reason + ")");
}

bool is_banned(NodeState& state, const std::string& ip, int64_t now) {
  std::lock_guard<GlobalMutex> lock(state.ban_lock);
  auto it = state.ban_until.find(ip);
  // The end is exclusive: a ban set at 1000 holds through 4599 and is over at 4600.
  return it != state.ban_until.end() && now < it->second;
}
