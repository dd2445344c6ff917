// Shared fixtures of the chain tests: deterministic keys, signed payments, regtest blocks mined on any parent.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <cstdint>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "chain/template.h"
#include "chain/params.h"
#include "chain/primitives.h"
#include "util/files.h"
#include "chain/utxo.h"
#include "crypto/ed25519.h"
#include "crypto/pow.h"
#include "tests/network.h"
#include "tests/unit/scratch_folder.h"

namespace chaintest {

// Regtest at pow_limit needs 256/15 hashes per block on average, so tests mine only the blocks they are about and
// build the history in front of them through the trusted path (append_trusted), as the chain file loader does.

// A far-away "now", so no test block is ever too far in the future by accident.
constexpr int64_t kNow = 1'735'689'600 + 100'000'000;

inline PowScratchpad& pad() {
  static PowScratchpad p;
  return p;
}

// Installs a network for one test and puts regtest back afterwards.
class NetworkScope {
 public:
  explicit NetworkScope(const char* net) { select_network(net); }
  ~NetworkScope() { select_network("regtest"); }
};

struct Key {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
  std::vector<uint8_t> addr;
};

inline Key make_key(uint8_t tag) {
  Key k;
  k.seed.fill(tag);
  KeyPair kp(k.seed.data());
  k.pub = kp.public_key;
  k.addr.resize(32);
  address_from_public_key(k.addr.data(), k.pub.data());
  return k;
}

// Signs every input with key (all inputs share the one signing digest).
inline void sign(Transaction& tx, const Key& key) {
  Hash32 d = signing_digest(tx);
  for (TxIn& in : tx.inputs) {
    in.unlock.assign(96, 0);
    ed25519_sign(in.unlock.data(), key.seed.data(), key.pub.data(), d.data(), d.size());
    std::copy(key.pub.begin(), key.pub.end(), in.unlock.begin() + 64);
  }
}

inline Transaction payment(const std::vector<OutPoint>& ins, const std::vector<TxOut>& outs, const Key& key) {
  Transaction tx;
  for (const OutPoint& o : ins) tx.inputs.push_back(TxIn{o, {}, 0xFFFFFFFFu});
  tx.outputs = outs;
  sign(tx, key);
  return tx;
}

// A block on parent (any block of the index) with the required bits, a coinbase paying subsidy + fees to addr,
// then txs. Not mined.
inline Block block_on(const ChainState& c, const Hash32& parent, uint64_t time, std::vector<Transaction> txs = {},
                      Amount fees = 0, const std::vector<uint8_t>& addr = std::vector<uint8_t>(32, 7)) {
  const BlockIndexEntry* p = c.find(parent);
  uint64_t height = p != nullptr ? p->height + 1 : 1;
  Block b;
  b.header.prev = parent;
  b.header.time = time;
  b.header.bits = next_bits(params(), c.index(), parent);
  b.txs.push_back(make_coinbase(height, block_subsidy(height) + fees, addr));
  for (Transaction& tx : txs) b.txs.push_back(std::move(tx));
  b.header.merkle_root = block_merkle_root(b);
  return b;
}

// Mining hashes several nonces at once, as the miners do (the same nonce comes out as one at a time). A miss, next
// to impossible with every nonce to try, would show as the block's refusal where it is used.
inline Block& mine(Block& b) {
  static PowLanes lanes;
  if (lanes.usable()) {
    (void)search_nonce(b.header, lanes, UINT64_MAX);
  } else {
    (void)search_nonce(b.header, pad(), UINT64_MAX);
  }
  return b;
}

// Moves the nonce until the id misses the target.
inline Block& unmine(Block& b) {
  while (check_pow(block_id(b.header, pad()), b.header.bits)) ++b.header.nonce;
  return b;
}

inline uint64_t time_at(uint64_t height) { return params().genesis_time + 60 * height; }

// Mines and accepts a block on the tip at the regular 60-second spacing; fails the test on rejection.
inline Block extend(ChainState& c, std::vector<Transaction> txs = {}, Amount fees = 0,
                    const std::vector<uint8_t>& addr = std::vector<uint8_t>(32, 7)) {
  Block b = block_on(c, c.tip_id(), time_at(c.tip_height() + 1), std::move(txs), fees, addr);
  mine(b);
  std::string reason;
  EXPECT_TRUE(c.accept_block(b, pad(), kNow, &reason)) << reason;
  return b;
}

inline Hash32 id_of(const Block& b) { return block_id(b.header, pad()); }

// The active chain's ids and blocks from genesis to tip.
inline std::vector<Hash32> active_ids(const ChainState& c) {
  std::vector<Hash32> ids;
  for (uint64_t h = 0; h <= c.tip_height(); ++h) ids.push_back(c.id_at(h));
  return ids;
}
inline std::vector<Block> active_blocks(const ChainState& c) {
  std::vector<Block> blocks;
  for (uint64_t h = 0; h <= c.tip_height(); ++h) blocks.push_back(c.block_at(h));
  return blocks;
}

// Appends b to the active chain without proof of work under a made-up id (BLAKE2b of the header), keeping every
// invariant of the state; returns that id.
inline Hash32 append_trusted(ChainState& c, const Block& b) {
  std::vector<uint8_t> header = serialize_header(b.header);
  Hash32 id = hash256(header.data(), header.size());
  c.append_trusted(b, id);
  return id;
}

// A trusted block on the tip at the regular spacing.
inline Block grow(ChainState& c, const std::vector<uint8_t>& addr = std::vector<uint8_t>(32, 7),
                  uint64_t spacing = 60) {
  Block b = block_on(c, c.tip_id(), params().genesis_time + spacing * (c.tip_height() + 1), {}, 0, addr);
  append_trusted(c, b);
  return b;
}

}  // namespace chaintest
