#include "node/node_state.h"

#include <chrono>
#include <ctime>


NodeState::NodeState(const ChainParams& p) : params(p), chain(p) {}

int64_t calendar_now() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
