#include "wallet/transfer.h"

#include <algorithm>
#include <vector>

#include "chain/params.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"

namespace {

struct SpendCandidate {
  OutPoint outpoint;
  Amount amount;
};

bool add_overflows(Amount a, Amount b, Amount* sum) { return __builtin_add_overflow(a, b, sum); }

}  // namespace

Amount selection_estimate(size_t inputs) {
  Amount estimate = 10'000 + 14'000 * static_cast<Amount>(inputs);
  return std::max(MIN_FEE, estimate);
}

bool parse_amount(std::string_view text, Amount* amount) {
  // The whole text must be the number: reading only a leading part would take "1,5" or "1.5x" for 1 coin and
  // pay an amount the user never typed.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && text[i] == '+') ++i;
  auto is_digit = [&](size_t at) { return at < text.size() && text[at] >= '0' && text[at] <= '9'; };

  uint64_t whole = 0;
  size_t digits = 0;
  for (; is_digit(i); ++i, ++digits) {
    if (__builtin_mul_overflow(whole, 10, &whole) || add_overflows(whole, static_cast<Amount>(text[i] - '0'), &whole)) {
      return false;
    }
  }
  uint64_t fraction = 0;
  size_t decimals = 0;
  if (i < text.size() && text[i] == '.') {
    // A ninth decimal is below the smallest unit; dropping it silently would pay less than was typed.
    for (++i; is_digit(i); ++i, ++decimals, ++digits) {
      if (decimals == 8) return false;
      fraction = fraction * 10 + static_cast<uint64_t>(text[i] - '0');
    }
  }
  if (i != text.size() || digits == 0) return false;
  for (; decimals < 8; ++decimals) fraction *= 10;
  uint64_t scaled;
  if (__builtin_mul_overflow(whole, COIN, &scaled) || add_overflows(scaled, fraction, amount)) return false;
  return true;
}

void sign_transaction(Transaction* tx, const Wallet& wallet) {
  const Hash32 digest = signing_digest(*tx);
  std::vector<uint8_t> unlock(96);
  ed25519_sign(unlock.data(), wallet.seed.data(), wallet.public_key.data(), digest.data(), digest.size());
  std::copy(wallet.public_key.begin(), wallet.public_key.end(), unlock.begin() + 64);
  for (TxIn& in : tx->inputs) in.unlock = unlock;
}

bool build_transfer(const Wallet& wallet, const std::array<uint8_t, 32>& recipient, Amount amount,
                    const ChainState& chain, const Mempool& mempool, Transfer* out, std::string* reason) {
  const std::array<uint8_t, 32> own_addr = wallet.address();
  const std::vector<uint8_t> own(own_addr.begin(), own_addr.end());
  const uint64_t next_height = chain.next_height();
  const uint64_t maturity = chain.params().coinbase_maturity;

  std::vector<SpendCandidate> candidates;
  for (const auto& [outpoint, coin] : chain.utxo) {
    if (coin.lock != own) continue;
    if (mempool.spent.count(outpoint)) continue;  // already being spent by an unconfirmed payment
    if (!coin_is_mature(coin.height, coin.coinbase, next_height, maturity)) continue;
    candidates.push_back({outpoint, coin.amount});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SpendCandidate& a, const SpendCandidate& b) { return a.amount > b.amount; });

  // No sum may wrap: an amount no wallet could cover, or coins of a damaged chain file adding up beyond 64 bits,
  // end the selection as unreachable.
  Amount sum = 0;
  size_t taken = 0;
  bool enough = false;
  for (const SpendCandidate& c : candidates) {
    ++taken;
    Amount needed;
    if (add_overflows(sum, c.amount, &sum) || add_overflows(amount, selection_estimate(taken), &needed)) break;
    if (sum >= needed) {
      enough = true;
      break;
    }
  }
  if (!enough) {
    if (reason) *reason = "insufficient funds";
    return false;
  }

  Transaction tx;
  for (size_t i = 0; i < taken; ++i) tx.inputs.push_back(TxIn{candidates[i].outpoint, {}, 0xFFFFFFFFu});
  tx.outputs.push_back(TxOut{amount, std::vector<uint8_t>(recipient.begin(), recipient.end())});
  tx.outputs.push_back(TxOut{0, own});  // change placeholder, so the priced size includes it
  sign_transaction(&tx, wallet);

  const Amount fee = std::max(MIN_FEE, FEE_PER_BYTE * static_cast<Amount>(tx_size(tx)));
  Amount debit;
  if (add_overflows(amount, fee, &debit) || sum < debit) {
    if (reason) *reason = "insufficient funds after fee";
    return false;
  }
  const Amount change = sum - debit;
  if (change == 0)
    tx.outputs.pop_back();
  else
    tx.outputs[1].amount = change;
  sign_transaction(&tx, wallet);

  out->tx = std::move(tx);
  out->fee = fee;
  out->change = change;
  return true;
}
