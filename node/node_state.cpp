#include "node/node_state.h"

#include <malloc.h>

#include <chrono>
#include <ctime>
#include <utility>

NodeState::NodeState(const ChainParams& p) : params(p), chain(p) {}

bool load_chain_file(NodeState& state) {
  ChainFileLayout layout;
  if (!load_chain(CHAIN_FILE, &state.chain, ChainStorage::Disk, &layout)) return false;
  state.chain_file.adopt(state.chain, std::move(layout));
  // Loading replaced the chain, and with it the index's registration.
  state.chain_index.rebuild(state.chain);
  state.chain.set_listener(&state.chain_index);
  // Decoding every block left the heap full of freed pieces between the ones kept; give their pages back.
  malloc_trim(0);
  return true;
}

void save_chain_file(NodeState& state) {
  const bool saved = state.chain_file.save(state.chain);
  note_save(state.saves, CHAIN_FILE, saved);
  // A file that cannot be read back only costs memory: its blocks stay where they are.
  if (saved) state.chain.store_on_disk(CHAIN_FILE);
}

int64_t calendar_now() { return static_cast<int64_t>(std::time(nullptr)); }

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
