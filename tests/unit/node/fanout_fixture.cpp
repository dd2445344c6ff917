// Test helper: writes a chain.dat in which one address takes part in many transactions while the chain stays
// short, because every regtest block costs real proof of work. Every block goes through accept_block.
//   quorix-test-fanout <chain_file> <seed_hex> <coinbase_blocks> <spends> [dust]
// Heights 1..coinbase_blocks pay their coinbase to the seed's address; the next block holds one transaction that
// splits the height-1 coinbase into `spends` outputs of 0.1 coin plus change, all to that address; the block after
// it holds `spends` transactions, each moving one of those outputs back to the address. With `dust`, further
// blocks pay `dust` outputs of one unit to the address, DUST_PER_TX to a transaction and DUST_PER_BLOCK to a block,
// each transaction spending the coinbase of heights 2, 3, ... (so coinbase_blocks must cover them): a full block's
// listing, and the coins of an address with more than DUST_PER_BLOCK of them, are larger than a peer frame.
// Blocks are 60 seconds apart from the genesis time. Prints "<address_hex> <tip_height>".
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tools/chaingen/chaingen.h"
#include "chain/files.h"
#include "chain/template.h"
#include "crypto/ed25519.h"
#include "crypto/pow.h"
#include "tests/network.h"

namespace {

constexpr Amount PIECE = COIN / 10;
// Outputs of one unit per dust transaction: about 41 bytes each, within the transaction size limit.
constexpr uint32_t DUST_PER_TX = 2'400;
// Within the block size limit, and enough for a getblock listing above 2 MiB.
constexpr uint32_t DUST_PER_BLOCK = 24'200;

void sign(Transaction* tx, const KeyPair& key) {
  const Hash32 digest = signing_digest(*tx);
  std::vector<uint8_t> unlock(96);
  ed25519_sign(unlock.data(), key.seed.data(), key.public_key.data(), digest.data(), digest.size());
  std::copy(key.public_key.begin(), key.public_key.end(), unlock.begin() + 64);
  for (TxIn& in : tx->inputs) in.unlock = unlock;
}

bool add_block(ChainState* chain, std::vector<Transaction> txs, const std::vector<uint8_t>& address,
               PowScratchpad& pad, int64_t now) {
  const uint64_t height = chain->next_height();
  Block b;
  b.header.prev = chain->tip_id();
  b.header.time = params().genesis_time + 60 * height;
  b.header.bits = chain->next_bits_for_tip();
  b.txs.push_back(make_coinbase(height, block_subsidy(height), address));
  for (auto& tx : txs) b.txs.push_back(std::move(tx));
  b.header.merkle_root = block_merkle_root(b);
  (void)search_nonce(b.header, pad, UINT64_MAX);  // every nonce to try: a miss shows as the block's refusal
  std::string reason;
  if (!chain->accept_block(b, pad, now, &reason)) {
    std::fprintf(stderr, "block %llu rejected: %s\n", static_cast<unsigned long long>(height), reason.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: quorix-test-fanout <chain_file> <seed_hex> <coinbase_blocks> <spends> [dust]\n");
    return 2;
  }
  select_network(std::getenv("QUORIX_NET"));
  auto seed = hex_decode(argv[2]);
  const uint64_t coinbase_blocks = std::strtoull(argv[3], nullptr, 10);
  const uint32_t spends = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
  const uint32_t dust = argc == 6 ? static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10)) : 0;
  const uint64_t dust_txs = (dust + DUST_PER_TX - 1) / DUST_PER_TX;
  if (!seed || seed->size() != 32 || coinbase_blocks < params().coinbase_maturity + dust_txs ||
      spends * PIECE > 49 * COIN) {
    std::fprintf(stderr, "bad arguments\n");
    return 2;
  }
  const KeyPair key(seed->data());
  std::vector<uint8_t> address(32);
  address_from_public_key(address.data(), key.public_key.data());

  PowScratchpad pad;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  ChainState chain(params());
  std::string reason;
  if (!generate_blocks(&chain, coinbase_blocks, params().genesis_time, 60, address, pad, now, &reason)) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
  }

  Transaction fanout;
  fanout.inputs.push_back(TxIn{OutPoint{txid(chain.block_at(1).txs[0]), 0}, {}, 0xFFFFFFFFu});
  for (uint32_t i = 0; i < spends; ++i) fanout.outputs.push_back(TxOut{PIECE, address});
  fanout.outputs.push_back(TxOut{block_subsidy(1) - spends * PIECE, address});
  sign(&fanout, key);
  const Hash32 fanout_id = txid(fanout);
  if (!add_block(&chain, {fanout}, address, pad, now)) return 1;

  std::vector<Transaction> moves;
  for (uint32_t i = 0; i < spends; ++i) {
    Transaction tx;
    tx.inputs.push_back(TxIn{OutPoint{fanout_id, i}, {}, 0xFFFFFFFFu});
    tx.outputs.push_back(TxOut{PIECE, address});
    sign(&tx, key);
    moves.push_back(std::move(tx));
  }
  if (!add_block(&chain, std::move(moves), address, pad, now)) return 1;

  uint64_t source = 2;
  for (uint32_t made = 0; made < dust;) {
    std::vector<Transaction> dusts;
    for (uint32_t in_block = 0; made < dust && in_block < DUST_PER_BLOCK; ++source) {
      Transaction tx;
      tx.inputs.push_back(TxIn{OutPoint{txid(chain.block_at(source).txs[0]), 0}, {}, 0xFFFFFFFFu});
      const uint32_t n = std::min({DUST_PER_TX, dust - made, DUST_PER_BLOCK - in_block});
      for (uint32_t i = 0; i < n; ++i) tx.outputs.push_back(TxOut{1, address});
      tx.outputs.push_back(TxOut{block_subsidy(source) - n - COIN / 1000, address});
      sign(&tx, key);
      dusts.push_back(std::move(tx));
      made += n;
      in_block += n;
    }
    if (!add_block(&chain, std::move(dusts), address, pad, now)) return 1;
  }

  if (!save_chain(argv[1], chain)) {
    std::fprintf(stderr, "cannot write %s\n", argv[1]);
    return 1;
  }
  std::printf("%s %llu\n", hex_encode(address).c_str(), static_cast<unsigned long long>(chain.tip_height()));
  return 0;
}
