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

// Reads an unsigned decimal the way the amount rules say: leading white space, an optional sign, at least one
// digit, stop at the first non-digit. A '-' is accepted only in front of a zero value.
bool read_decimal(std::string_view s, uint64_t* value) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  size_t first_digit = i;
  uint64_t v = 0;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    unsigned digit = static_cast<unsigned>(s[i] - '0');
    if (v > (UINT64_MAX - digit) / 10) overflow = true;
    v = v * 10 + digit;
  }
  if (i == first_digit || overflow || (negative && v != 0)) return false;
  *value = v;
  return true;
}

bool add_overflows(Amount a, Amount b, Amount* sum) { return __builtin_add_overflow(a, b, sum); }

}  // namespace

Amount selection_estimate(size_t inputs) {
  Amount estimate = 10'000 + 14'000 * static_cast<Amount>(inputs);
  return std::max(MIN_FEE, estimate);
}

bool parse_amount(std::string_view text, Amount* amount) {
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (whole.empty() && frac.empty()) return false;

  std::string fraction(frac.substr(0, 8));
  fraction.resize(8, '0');

  uint64_t w = 0, f = 0;
  if (!whole.empty() && !read_decimal(whole, &w)) return false;
  if (!read_decimal(fraction, &f)) return false;
  uint64_t scaled;
  if (__builtin_mul_overflow(w, COIN, &scaled) || add_overflows(scaled, f, amount)) return false;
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
  const uint64_t next_height = (chain.blocks.empty() ? 0 : chain.blocks.size() - 1) + 1;
  const uint64_t maturity = params().coinbase_maturity;

  std::vector<SpendCandidate> candidates;
  for (const auto& [outpoint, coin] : chain.utxo) {
    if (coin.lock != own) continue;
    if (mempool.spent.count(outpoint)) continue;  // already being spent by an unconfirmed payment
    if (coin.coinbase && next_height < coin.height + maturity) continue;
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
