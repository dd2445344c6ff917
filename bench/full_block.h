// A full block of signed one-input payments (233 bytes each, as many as fit: 4,291) on a chain state that holds the
// coins they spend, for the benchmarks that time a block's signature checks. Building it signs every payment and
// mines the header, about a second of work.
#pragma once

#include "chain/chainstate.h"
#include "chain/primitives.h"

struct FullBlock {
  ChainState base;  // the regtest genesis plus the coins the payments spend
  Block block;      // valid on base's tip
};

// Made once per process and kept.
const FullBlock& full_block();
