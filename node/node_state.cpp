#include "node/node_state.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "chain/sig_cache.h"
#include "crypto/ed25519.h"
#include "net/socket.h"

NodeState::NodeState(const ChainParams& p) : params(p), chain(p) {
  // What the first block checked would otherwise set up on its way, so it costs what every later one does and the
  // memory counted after start-up already holds it: the scratchpad's pages (the system hands them out on first
  // touch), the signature code's tables (built on first use; deriving any public key builds them) and the
  // process's signature cache (made on first use).
  if (check_scratchpad.usable()) std::memset(check_scratchpad.memory(), 0, check_scratchpad.size());
  const uint8_t seed[32] = {};
  uint8_t key[32];
  ed25519_public_key(key, seed);
  sig_cache();
}

bool load_mempool_file(NodeState& state) {
  const bool loaded =
      load_mempool(state.params, MEMPOOL_FILE, &state.mempool, state.chain.utxo, state.chain.next_height());
  if (loaded) state.mempool_file.adopt(state.mempool);
  return loaded;
}

bool load_chain_file(NodeState& state) {
  StateLoad how;
  if (!load_chain_with_state(state_files_of(CHAIN_FILE), &state.chain, &how)) return false;
  state.state_files.adopt(how, state.chain);
  state.chain_file.adopt(state.chain);
  // Loading replaced the chain, and with it the index's registration.
  const bool index_loaded = state.chain_index.load(CHAIN_INDEX_FILE, state.chain);
  if (!index_loaded) state.chain_index.rebuild(state.chain);
  state.chain.set_listener(&state.chain_index);
  // Decoding blocks left the heap full of freed pieces between the ones kept; give their pages back.
  malloc_trim(0);
  note_save(state.saves, state_files_of(CHAIN_FILE).undo, state.state_files.save_undo(state.chain));
  if (!how.from_state || !index_loaded || state.state_files.snapshot_due(state.chain, SNAPSHOT_INTERVAL)) {
    save_snapshots(state);
  }
  return true;
}

void save_chain_file(NodeState& state) {
  const bool saved = state.chain_file.save(state.chain);
  note_save(state.saves, CHAIN_FILE, saved);
  // A file that cannot be read back only costs memory: its blocks stay where they are.
  if (saved) (void)store_chain_on_disk(CHAIN_FILE, &state.chain);
  note_save(state.saves, state_files_of(CHAIN_FILE).undo, state.state_files.save_undo(state.chain));
  if (state.state_files.snapshot_due(state.chain, SNAPSHOT_INTERVAL)) save_snapshots(state);
}

void save_snapshots(NodeState& state) {
  const bool utxo = state.state_files.save_utxo(state.chain);
  note_save(state.saves, state_files_of(CHAIN_FILE).utxo, utxo);
  const bool index = current_index(state).save(system_file_writer(), CHAIN_INDEX_FILE, state.chain);
  note_save(state.saves, CHAIN_INDEX_FILE, index);
  if (utxo && index) state.state_files.snapshot_written(state.chain);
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

void pause_while_running(const NodeState& state, int64_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (state.running) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    std::this_thread::sleep_until(std::min(end, now + std::chrono::milliseconds(STOP_POLL_MS)));
  }
}

void wake_connections(NodeState& state) {
  {
    // A peer's descriptor stays open while the table holds it, so the number shut down is still that peer's.
    std::lock_guard<GlobalMutex> lock(state.peers_lock);
    for (const auto& peer : state.peers) shutdown_socket(peer->socket);
  }
  // A listed RPC descriptor is always the connection's own (its thread leaves the table before closing it).
  std::lock_guard<std::mutex> lock(state.rpc_lock);
  for (const auto& [id, slot] : state.rpc_connections) shutdown_socket(slot.fd);
}
