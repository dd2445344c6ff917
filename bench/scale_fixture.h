// Long regtest chains for the scale benchmarks: genesis plus N blocks 60 s apart, each with a coinbase and a few
// signed one-input payments between a handful of keys, appended through the trusted path under made-up ids (the
// BLAKE2b of the header), so only the blocks a benchmark measures need real proof of work. Every payment is valid
// against the chain's UTXO set, so the chain reorganises, reloads and answers queries like a mined one.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

#include "chain/chainstate.h"
#include "chain/primitives.h"
#include "crypto/pow.h"

struct ScaleKey {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
  std::vector<uint8_t> addr;
};

struct ScaleCoin {
  OutPoint out;
  Amount amount = 0;
  uint32_t key = 0;  // index into ScaleFixture::keys
};

constexpr size_t SCALE_KEYS = 16;
constexpr size_t SCALE_PAYMENTS_PER_BLOCK = 3;
constexpr Amount SCALE_FEE = 30'000;

struct ScaleFixture {
  explicit ScaleFixture(const ChainParams& p) : chain(p) {}
  ChainState chain;
  std::vector<ScaleKey> keys;
  // Spendable coins of the keys at the tip (mature, unspent), oldest first: what further payments may spend.
  std::deque<ScaleCoin> spendable;
  uint64_t transactions = 0;  // in the whole chain, coinbases included
};

// Genesis plus blocks blocks; built once per size and kept for the life of the process (100k blocks: ~20 s).
const ScaleFixture& scale_fixture(uint64_t blocks);

// A signed payment of coin: half to key `to`, the rest less fee back to the coin's key (one output when the coin is
// too small to split).
Transaction scale_payment(const ScaleFixture& f, const ScaleCoin& coin, uint32_t to, Amount fee = SCALE_FEE);

// A block on parent (which must be indexed in c) at time, paying subsidy + fees to a made-up address of tag, with
// proof of work searched for real.
Block scale_mined_block(const ChainState& c, const Hash32& parent, uint64_t time, std::vector<Transaction> txs,
                        Amount fees, uint8_t tag, PowScratchpad& pad);

// A block on parent at time of SCALE_PAYMENTS_PER_BLOCK payments, spending the fixture's spendable coins from *next
// on (each coin at most once across the blocks a benchmark makes, so every branch can spend its own), mined with pad.
Block scale_payments_block(const ScaleFixture& f, const ChainState& c, const Hash32& parent, uint64_t time,
                           uint8_t tag, size_t* next, PowScratchpad& pad);

// The process's resident memory in bytes (0 when unknown).
uint64_t resident_bytes();

// The chain length asked for by hand in KALTO_SCALE_BLOCKS (a decimal number), for the benchmarks that also run at
// lengths too long for every run, such as a million blocks; 0 when unset or not a number.
uint64_t scale_blocks_from_env();
