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

// The fixture chain grown through the trusted path until its first coinbase is mature, then one block spending it
// to another address, so the chain has an undo record and coins of more than one lock: what the state files of
// chain.dat (undo.dat, utxo.dat, chainindex.dat) describe in the state-file target and its seeds.
inline void build_state_fixture_chain(ChainState* chain) {
  build_fixture_chain(chain);
  auto add = [&](std::vector<Transaction> txs) {
    const uint64_t h = chain->next_height();
    Block b;
    b.header.prev = chain->tip_id();
    b.header.time = params().genesis_time + 60 * h;
    b.header.bits = chain->next_bits_for_tip();
    b.txs.push_back(make_coinbase(h, block_subsidy(h), fixture_address()));
    for (Transaction& tx : txs) b.txs.push_back(std::move(tx));
    b.header.merkle_root = block_merkle_root(b);
    const std::vector<uint8_t> header = serialize_header(b.header);
    chain->append_trusted(b, hash256(header.data(), header.size()));
  };
  while (chain->next_height() < 1 + params().coinbase_maturity) add({});
  Transaction pay;
  pay.inputs.push_back(TxIn{OutPoint{txid(chain->block_at(1).txs[0]), 0}, std::vector<uint8_t>(96, 7), 0xFFFFFFFFu});
  pay.outputs.push_back(TxOut{COIN, std::vector<uint8_t>(32, 0x42)});
  pay.outputs.push_back(TxOut{block_subsidy(1) - 2 * COIN, fixture_address()});
  add({pay});
}
