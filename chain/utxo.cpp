#include "chain/utxo.h"

#include <algorithm>
#include <set>

#include "chain/params.h"
#include "chain/sig_cache.h"
#include "crypto/ed25519.h"

namespace {

bool fail(std::string* reason, const char* text) {
  if (reason != nullptr) *reason = text;
  return false;
}

}  // namespace

void apply_tx(UtxoSet& set, const Transaction& tx, uint64_t height) {
  bool coinbase = is_coinbase(tx);
  if (!coinbase) {
    for (const TxIn& in : tx.inputs) set.erase(in.prevout);
  }
  Hash32 id = txid(tx);
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    set.insert_or_assign(OutPoint{id, static_cast<uint32_t>(i)},
                         Coin{tx.outputs[i].amount, tx.outputs[i].lock, height, coinbase});
  }
}

bool coin_is_mature(uint64_t coin_height, bool coinbase, uint64_t next_height, uint64_t maturity) {
  return !coinbase || (next_height >= coin_height && next_height - coin_height >= maturity);
}

bool check_tx(const ChainParams& p, const Transaction& tx, const UtxoSet& set, uint64_t height, Amount* fee, std::string* reason) {
  if (is_coinbase(tx)) return fail(reason, "check_tx called on coinbase");
  if (tx.inputs.empty()) return fail(reason, "no inputs");
  if (tx.outputs.empty()) return fail(reason, "no outputs");
  if (tx_size(tx) > MAX_TX_SIZE) return fail(reason, "transaction too large");

  const Hash32 digest = signing_digest(tx);
  const uint64_t maturity = p.coinbase_maturity;
  std::set<OutPoint> seen;
  Amount in_sum = 0;
  for (const TxIn& in : tx.inputs) {
    if (!seen.insert(in.prevout).second) return fail(reason, "duplicate input in tx");
    auto it = set.find(in.prevout);
    if (it == set.end()) return fail(reason, "input not found or already spent");
    const Coin& coin = it->second;
    if (!coin_is_mature(coin.height, coin.coinbase, height, maturity)) return fail(reason, "immature coinbase spend");
    if (in.unlock.size() != 96) return fail(reason, "malformed unlocking script");
    const uint8_t* sig = in.unlock.data();
    const uint8_t* pub = in.unlock.data() + 64;
    uint8_t addr[32];
    address_from_public_key(addr, pub);
    if (coin.lock.size() != 32 || !std::equal(coin.lock.begin(), coin.lock.end(), addr)) {
      return fail(reason, "pubkey does not match output address");
    }
    if (!cached_ed25519_verify(sig, pub, digest.data(), digest.size())) return fail(reason, "bad signature");
    // Compared before adding: a coin amount near 2^64 (possible in a trusted chain file) must not wrap the sum
    // back under the limit.
    if (coin.amount > MAX_MONEY - in_sum) return fail(reason, "input sum overflow");
    in_sum += coin.amount;
  }

  Amount out_sum = 0;
  for (const TxOut& out : tx.outputs) {
    if (out.amount == 0) return fail(reason, "zero-value output");
    if (out.amount > MAX_MONEY) return fail(reason, "output over MAX_MONEY");
    out_sum += out.amount;  // both terms <= MAX_MONEY, so this cannot wrap
    if (out_sum > MAX_MONEY) return fail(reason, "output sum overflow");
  }
  if (in_sum < out_sum) return fail(reason, "inputs less than outputs");
  if (fee != nullptr) *fee = in_sum - out_sum;
  return true;
}

bool connect_block_txs(const ChainParams& p, UtxoSet& set, const Block& b, uint64_t height, std::string* reason) {
  if (b.txs.empty()) return fail(reason, "missing coinbase");
  Amount fees = 0;
  for (size_t i = 1; i < b.txs.size(); ++i) {
    Amount fee = 0;
    if (!check_tx(p, b.txs[i], set, height, &fee, reason)) return false;
    fees += fee;  // both terms <= MAX_MONEY, so this cannot wrap
    if (fees > MAX_MONEY) return fail(reason, "fee overflow");
    apply_tx(set, b.txs[i], height);
  }

  const Transaction& coinbase = b.txs[0];
  const Amount allowed = fees + block_subsidy(height);
  Amount total = 0;
  for (const TxOut& out : coinbase.outputs) {
    if (out.amount > allowed - total) return fail(reason, "coinbase over-pays subsidy+fees");
    total += out.amount;
  }
  apply_tx(set, coinbase, height);
  return true;
}

Amount balance_of(const UtxoSet& set, const std::vector<uint8_t>& lock) {
  Amount sum = 0;
  for (const auto& [outpoint, coin] : set) {
    if (coin.lock == lock) sum += coin.amount;
  }
  return sum;
}

Amount total_supply(const UtxoSet& set) {
  Amount sum = 0;
  for (const auto& [outpoint, coin] : set) sum += coin.amount;
  return sum;
}
