// Builds chains with real proof of work and chosen timestamps, for the quorix-chaingen tool, tests and benchmarks.
// Every block goes through accept_block; the first rejection stops the run and returns its reason.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/chainstate.h"

// Mines count coinbase-only blocks on the tip of *chain, the block at height h timestamped start_time + h x spacing
// and paying block_subsidy(h) to address. now = the clock handed to accept_block.
// Requires: spacing >= 1.
bool generate_blocks(ChainState* chain, uint64_t count, uint64_t start_time, uint64_t spacing,
                     const std::vector<uint8_t>& address, PowScratchpad& pad, int64_t now, std::string* reason);
