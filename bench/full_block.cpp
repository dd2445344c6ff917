/*
 * Builds one regtest block filled with signed payments, along with the chain state it extends. The
 * coins spent are written straight into that state's coin set, so no earlier blocks have to create
 * them. The order matters: payments are signed first, then the Merkle root is taken over them,
 * then the nonce is searched over the finished header.
 */
#include "full_block.h"

#include <array>

#include "chain/params.h"
#include "chain/template.h"
#include "crypto/ed25519.h"
#include "crypto/pow.h"

namespace {

// Spreads the index over the first three id bytes, so ids stay distinct below 2^24: index 4290
// (0x10C2) gives bytes C2 10 00.
OutPoint coin_at(uint32_t i) {
  Hash32 id{};
  id[0] = static_cast<uint8_t>(i);
  id[1] = static_cast<uint8_t>(i >> 8);
  id[2] = static_cast<uint8_t>(i >> 16);
  id[31] = 0xD0;
  return OutPoint{id, 0};
}

FullBlock make_full_block() {
  const ChainParams& p = regtest_params();
  std::array<uint8_t, 32> seed{};
  seed.fill(3);
  const KeyPair kp(seed.data());
  std::vector<uint8_t> addr(32);
  address_from_public_key(addr.data(), kp.public_key.data());

  FullBlock out{ChainState(p), Block{}};
  std::vector<Transaction> txs;
  Amount fees = 0;
  // As many signed one-input payments with change as fit in one block with the header and coinbase.
  for (size_t size = HEADER_SIZE + 3 + 104; size + 233 <= MAX_BLOCK_SIZE; size += 233) {
    const OutPoint from = coin_at(static_cast<uint32_t>(txs.size()));
    out.base.utxo[from] = Coin{10 * COIN, addr, 0, false};
    Transaction tx;
    tx.inputs.push_back(TxIn{from, {}, 0xFFFFFFFFu});
    tx.outputs.push_back(TxOut{COIN, std::vector<uint8_t>(32, 0xEE)});
    // Change from the 10 COIN input after 1 COIN is paid, leaving 30,000 as the fee the coinbase
    // collects below.
    tx.outputs.push_back(TxOut{9 * COIN - 30'000, addr});
    const Hash32 d = signing_digest(tx);
    tx.inputs[0].unlock.assign(96, 0);
    ed25519_sign(tx.inputs[0].unlock.data(), seed.data(), kp.public_key.data(), d.data(), d.size());
    std::copy(kp.public_key.begin(), kp.public_key.end(), tx.inputs[0].unlock.begin() + 64);
    txs.push_back(std::move(tx));
    fees += 30'000;
  }
  Block& b = out.block;
  b.header.prev = out.base.tip_id();
  b.header.time = p.genesis_time + 60;
  b.header.bits = out.base.next_bits_for_tip();
  b.txs.push_back(make_coinbase(1, block_subsidy(1) + fees, std::vector<uint8_t>(32, 9)));
  for (Transaction& tx : txs) b.txs.push_back(std::move(tx));
  b.header.merkle_root = block_merkle_root(b);
  PowScratchpad pad;
  (void)search_nonce(b.header, pad, UINT64_MAX);  // every nonce to try: a miss shows as the block's refusal
  return out;
}

}  // namespace

const FullBlock& full_block() {
  static const FullBlock block = make_full_block();
  return block;
}
