#include "node/node_state.h"

#include <chrono>
#include <ctime>

NodeState::NodeState(const ChainParams& p) : params(p), chain(p) {}

void save_chain_file(NodeState& state) {
  const bool saved = state.chain_file.save(state.chain);
  note_save(state.saves, CHAIN_FILE, saved);
  // A file that cannot be read back only costs memory: its blocks stay where they are.
  if (saved) state.chain.store_on_disk(CHAIN_FILE);
}

const ChainIndex& current_index(NodeState& state) {
  if (!state.chain_index.follows(state.chain)) state.chain_index.rebuild(state.chain);
  return state.chain_index;
}

int64_t calendar_now() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
