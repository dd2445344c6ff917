// The node's built-in miner: n threads that build a template on the tip, search their share of the nonces several
// at a time (pow_lanes() of them, each in a scratchpad of its own) and hand a found block to the same acceptance
// path as blocks from peers.
#pragma once

#include <array>
#include <cstdint>

#include "chain/primitives.h"
#include "node/node_state.h"

constexpr int64_t MINER_PAUSE_MS = 200;
// Hashes between two looks at the tip; the look costs one chain_lock and a 32-byte comparison.
constexpr uint64_t MINER_STALE_CHECK_INTERVAL = 64;

// Thread i of n mines to address until state.running is cleared; it tries nonces i, i + n, i + 2n, ...
void miner_thread(NodeState& state, std::array<uint8_t, 32> address, uint64_t index, uint64_t count);
