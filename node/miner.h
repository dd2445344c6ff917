// The node's built-in miner: n threads that build a template on the tip, search their share of the nonces with a
// scratchpad of their own and hand a found block to the same acceptance path as blocks from peers.
#pragma once

#include <array>
#include <cstdint>

#include "chain/primitives.h"
#include "node/node_state.h"

constexpr int64_t MINER_PAUSE_MS = 200;
// Hashes between two looks at the tip; the look costs one chain_lock and a 32-byte comparison.
constexpr uint64_t MINER_STALE_CHECK_INTERVAL = 64;

// A block on prev paying subsidy(height) + fees to address, with the given transactions after the coinbase; time
// is now, or tip_time + 1 when the tip is not older than now; nonce = first_nonce. The merkle root is filled in.
Block build_mined_block(const Hash32& prev, uint32_t bits, uint64_t height, uint64_t tip_time, int64_t now,
                        const std::vector<Transaction>& txs, Amount fees, const std::array<uint8_t, 32>& address,
                        uint64_t first_nonce);

// Thread i of n mines to address until state.running is cleared; it tries nonces i, i + n, i + 2n, ...
void miner_thread(NodeState& state, std::array<uint8_t, 32> address, uint64_t index, uint64_t count);
