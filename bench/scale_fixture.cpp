/*
 * Grows a regtest chain of payments among a fixed set of keys and makes further payments and mined
 * blocks on top of it. The builder keeps a queue of unspent coins: each block takes coins from the
 * front and returns the new outputs to the back, while coinbases wait in a second queue until
 * mature. Its own blocks are appended without mining; blocks made later for callers get a real
 * nonce search. Two small helpers read the process's resident memory and the chain length asked
 * for in the environment.
 */
#include "scale_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "chain/params.h"
#include "chain/template.h"
#include "crypto/ed25519.h"

namespace {

// Coins below this are left unspent rather than split further.
constexpr Amount kSmallestSpend = 200'000;

// Seeds depend only on the key's index, so every run gets the same keys and addresses.
std::vector<ScaleKey> make_keys() {
  std::vector<ScaleKey> keys(SCALE_KEYS);
  for (size_t i = 0; i < keys.size(); ++i) {
    keys[i].seed.fill(static_cast<uint8_t>(0xA0 + i));
    KeyPair kp(keys[i].seed.data());
    keys[i].pub = kp.public_key;
    keys[i].addr.resize(32);
    address_from_public_key(keys[i].addr.data(), keys[i].pub.data());
  }
  return keys;
}

std::unique_ptr<ScaleFixture> build(uint64_t blocks) {
  const ChainParams& p = regtest_params();
  auto f = std::make_unique<ScaleFixture>(p);
  f->keys = make_keys();
  f->transactions = 1;
  // Coinbases wait here until they mature.
  std::deque<std::pair<uint64_t, ScaleCoin>> maturing;
  for (uint64_t h = 1; h <= blocks; ++h) {
    // Coinbases are queued in height order, so checking the front is enough. With a maturity of
    // 100, the coinbase of height 1 would be released at height 101.
    while (!maturing.empty() && h - maturing.front().first >= p.coinbase_maturity) {
      f->spendable.push_back(maturing.front().second);
      maturing.pop_front();
    }
    Block b;
    b.header.prev = f->chain.tip_id();
    b.header.time = p.genesis_time + 60 * h;
    b.header.bits = f->chain.next_bits_for_tip();
    Amount fees = 0;
    std::vector<Transaction> pays;
    for (size_t i = 0; i < SCALE_PAYMENTS_PER_BLOCK && !f->spendable.empty(); ++i) {
      ScaleCoin coin = f->spendable.front();
      f->spendable.pop_front();
      if (coin.amount < kSmallestSpend) {
        // Keeps a skipped coin from using up a payment slot. At zero the unsigned index wraps, and
        // the loop's increment brings it back to zero.
        --i;  // too small to be worth a payment: stays unspent in the set
        continue;
      }
      const uint32_t to = static_cast<uint32_t>((coin.key + 1 + h) % SCALE_KEYS);
      pays.push_back(scale_payment(*f, coin, to));
      fees += SCALE_FEE;
      const Transaction& tx = pays.back();
      const Hash32 id = txid(tx);
      // Ownership follows the output order of scale_payment: the recipient first, then change to
      // the spender. These coins can be spent later in this same block, so payments must stay in
      // the order they were made.
      for (uint32_t o = 0; o < tx.outputs.size(); ++o) {
        const uint32_t owner = o == 0 ? to : coin.key;
        f->spendable.push_back(ScaleCoin{OutPoint{id, o}, tx.outputs[o].amount, owner});
      }
    }
    const uint32_t miner = static_cast<uint32_t>(h % SCALE_KEYS);
    b.txs.push_back(make_coinbase(h, block_subsidy(h) + fees, f->keys[miner].addr));
    for (Transaction& tx : pays) b.txs.push_back(std::move(tx));
    b.header.merkle_root = block_merkle_root(b);
    maturing.emplace_back(h, ScaleCoin{OutPoint{txid(b.txs[0]), 0}, b.txs[0].outputs[0].amount, miner});
    f->transactions += b.txs.size();
    const std::vector<uint8_t> header = serialize_header(b.header);
    // No nonce is searched here; the id handed over is a plain hash of the serialized header,
    // which keeps long chains quick to build.
    f->chain.append_trusted(b, hash256(header.data(), header.size()));
  }
  return f;
}

}  // namespace

const ScaleFixture& scale_fixture(uint64_t blocks) {
  static std::map<uint64_t, std::unique_ptr<ScaleFixture>> built;
  auto& slot = built[blocks];
  if (!slot) slot = build(blocks);
  return *slot;
}

// The coin must be worth more than the fee. The rest is split only if both halves reach
// kSmallestSpend: 500,001 becomes 250,000 and 250,001, while 399,999 goes out whole.
Transaction scale_payment(const ScaleFixture& f, const ScaleCoin& coin, uint32_t to, Amount fee) {
  Transaction tx;
  tx.inputs.push_back(TxIn{coin.out, {}, 0xFFFFFFFFu});
  const Amount rest = coin.amount - fee;
  if (rest >= 2 * kSmallestSpend) {
    tx.outputs.push_back(TxOut{rest / 2, f.keys[to].addr});
    tx.outputs.push_back(TxOut{rest - rest / 2, f.keys[coin.key].addr});
  } else {
    tx.outputs.push_back(TxOut{rest, f.keys[to].addr});
  }
  const ScaleKey& k = f.keys[coin.key];
  const Hash32 d = signing_digest(tx);
  tx.inputs[0].unlock.assign(96, 0);
  ed25519_sign(tx.inputs[0].unlock.data(), k.seed.data(), k.pub.data(), d.data(), d.size());
  std::copy(k.pub.begin(), k.pub.end(), tx.inputs[0].unlock.begin() + 64);
  return tx;
}

// The parent must already be in the chain's index. Height and difficulty bits come from the parent
// rather than the tip, so the block can extend a side branch.
Block scale_mined_block(const ChainState& c, const Hash32& parent, uint64_t time, std::vector<Transaction> txs,
                        Amount fees, uint8_t tag, PowScratchpad& pad) {
  const uint64_t height = c.find(parent)->height + 1;
  Block b;
  b.header.prev = parent;
  b.header.time = time;
  b.header.bits = next_bits(c.params(), c.index(), parent);
  b.txs.push_back(make_coinbase(height, block_subsidy(height) + fees, std::vector<uint8_t>(32, tag)));
  for (Transaction& tx : txs) b.txs.push_back(std::move(tx));
  b.header.merkle_root = block_merkle_root(b);
  (void)search_nonce(b.header, pad, UINT64_MAX);  // every nonce to try: a miss shows as the block's refusal
  return b;
}

// The caller's cursor moves past both used and skipped coins, so calls sharing one cursor spend
// different coins. When the block is full, the cursor rests on the first coin not yet tried.
Block scale_payments_block(const ScaleFixture& f, const ChainState& c, const Hash32& parent, uint64_t time,
                           uint8_t tag, size_t* next, PowScratchpad& pad) {
  std::vector<Transaction> txs;
  Amount fees = 0;
  for (; *next < f.spendable.size() && txs.size() < SCALE_PAYMENTS_PER_BLOCK; ++*next) {
    const ScaleCoin& coin = f.spendable[*next];
    if (coin.amount < 2 * SCALE_FEE) continue;
    txs.push_back(scale_payment(f, coin, static_cast<uint32_t>((*next + tag) % SCALE_KEYS)));
    fees += SCALE_FEE;
  }
  return scale_mined_block(c, parent, time, std::move(txs), fees, tag, pad);
}

uint64_t resident_bytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long pages = 0, resident = 0;
  const int n = std::fscanf(f, "%llu %llu", &pages, &resident);
  std::fclose(f);
  // The second field counts resident pages, taken as 4,096 bytes each, so 1,000 pages give
  // 4,096,000 bytes; zero means the reading failed.
  return n == 2 ? resident * 4096ull : 0;
}

uint64_t scale_blocks_from_env() {
  const char* text = std::getenv("KALTO_SCALE_BLOCKS");
  if (text == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  // The whole text must parse: "5000" gives 5000, while "5000x" and an empty value give zero, the
  // same as unset.
  return end != text && *end == '\0' ? n : 0;
}
