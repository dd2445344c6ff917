// The one way every miner builds a block on the tip: read_template reads what the block needs from the chain and
// the pool (the only part that needs the lock guarding them), build_block makes the block from that value alone.
// Nothing here fails.
#pragma once

#include <cstdint>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "chain/primitives.h"

// What a block on the tip takes from the chain and the pool.
struct TemplateBase {
  Hash32 prev{};
  uint32_t bits = 0;
  uint64_t height = 0;    // of the block to build
  uint64_t tip_time = 0;  // the block's time floor: it must be later than this
  std::vector<Transaction> txs;
  Amount fees = 0;        // total of txs
};

// The tip, its next bits and the pooled transactions chosen for the next block (select_for_block within
// TEMPLATE_TX_BUDGET). Call it under whatever lock guards chain and pool.
TemplateBase read_template(const ChainState& chain, const Mempool& pool);

// now = the local calendar clock in seconds since 1970 UTC. now, or tip_time + 1 when now is not later than the tip
// (a negative clock counts as earlier than any tip).
uint64_t block_time(uint64_t tip_time, int64_t now);

// A block on base.prev paying subsidy + fees to address, the chosen transactions after the coinbase, time
// block_time(base.tip_time, now), nonce first_nonce and the merkle root filled in.
Block build_block(TemplateBase base, const std::vector<uint8_t>& address, int64_t now, uint64_t first_nonce = 0);

// build_block(read_template(chain, pool), address, now) for callers that hold chain and pool to themselves; the
// block's height goes to *height (if not null).
Block build_block_template(const ChainState& chain, const Mempool& pool, const std::vector<uint8_t>& address,
                           int64_t now, uint64_t* height = nullptr);

// Tries nonces from header.nonce upwards, at most max_attempts of them. Returns the number of hashes made when one
// meets header.bits (header.nonce then holds it), or 0 when none did.
[[nodiscard]] uint64_t search_nonce(BlockHeader& header, PowScratchpad& pad, uint64_t max_attempts);
// The same search, the same nonces in the same order and the same result, hashing lanes.lanes() nonces at a time.
[[nodiscard]] uint64_t search_nonce(BlockHeader& header, PowLanes& lanes, uint64_t max_attempts);
