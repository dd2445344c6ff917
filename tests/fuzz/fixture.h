// The fixed world the targets and the seed generator share: a wallet, coins it can spend and a short regtest chain.
// Both sides build it from constants, so a seed that spends a fixture coin or names a fixture block stays valid
// for the target that reads it, and mutations of it reach past the lookups into the signature and amount rules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/chaingen/chaingen.h"
#include "chain/chainstate.h"
#include "chain/params.h"
#include "chain/utxo.h"
#include "crypto/pow.h"
#include "wallet/wallet_file.h"
#include "tests/network.h"

inline Wallet fixture_wallet() {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(i + 1);
  return Wallet(s);
}

inline std::vector<uint8_t> fixture_address() {
  const auto a = fixture_wallet().address();
  return {a.begin(), a.end()};
}

constexpr uint32_t FIXTURE_COINS = 3;
constexpr Amount FIXTURE_COIN_AMOUNT = 50 * COIN;
// Height of the next block when the fixture coins are offered to the pool.
constexpr uint64_t FIXTURE_POOL_HEIGHT = 20;

inline OutPoint fixture_outpoint(uint32_t index) {
  Hash32 id;
  id.fill(0x5A);
  return OutPoint{id, index};
}

// Mature, non-coinbase coins locked to the fixture wallet.
inline UtxoSet fixture_utxo() {
  UtxoSet set;
  for (uint32_t i = 0; i < FIXTURE_COINS; ++i) {
    set.emplace(fixture_outpoint(i), Coin{FIXTURE_COIN_AMOUNT, fixture_address(), 1, false});
  }
  return set;
}

constexpr uint64_t FIXTURE_CHAIN_BLOCKS = 3;

// Regtest genesis plus three coinbase-only blocks to the fixture wallet, one minute apart. Costs a few dozen
// proof-of-work hashes, so a target builds it once, in its LLVMFuzzerInitialize. Requires: regtest is the installed
// network.
inline void build_fixture_chain(ChainState* chain) {
  PowScratchpad pad(PowScratchpad::Heap);
  const uint64_t start = params().genesis_time;
  std::string reason;
  if (!generate_blocks(chain, FIXTURE_CHAIN_BLOCKS, start, 60, fixture_address(), pad,
                       static_cast<int64_t>(start + 3600), &reason)) {
    std::fprintf(stderr, "fixture chain: %s\n", reason.c_str());
    std::abort();
  }
}
