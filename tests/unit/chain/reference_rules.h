// The block rule in its plain form, kept as the yardstick for connect_block: each transaction checked on the set
// as it stands and applied before the next, with no pool, no prework and no undo. On failure it returns false with
// the same reason text connect_block gives, and leaves the set partly modified, so callers pass a scratch copy.
#pragma once

#include <cstdint>
#include <string>

#include "chain/params.h"
#include "chain/primitives.h"
#include "chain/utxo.h"

namespace reference {

// Whether an output of tx would land on a coin still in set.
inline bool overwrites_coin(const UtxoSet& set, const Transaction& tx) {
  const Hash32 id = txid(tx);
  for (size_t i = 0; i < tx.outputs.size(); ++i) {
    if (set.contains(OutPoint{id, static_cast<uint32_t>(i)})) return true;
  }
  return false;
}

// Checks and applies every transaction of b at height, then bounds and applies the coinbase, with connect_block's
// reasons in its order. Requires: b.txs[0], when there is one, is a coinbase.
[[nodiscard]] inline bool connect_block_txs(const ChainParams& p, UtxoSet& set, const Block& b, uint64_t height,
                                            std::string* reason) {
  auto fail = [reason](const char* text) {
    if (reason != nullptr) *reason = text;
    return false;
  };
  constexpr const char* kOverwrite = "output overwrites an unspent coin";
  if (b.txs.empty()) return fail("missing coinbase");
  Amount fees = 0;
  for (size_t i = 1; i < b.txs.size(); ++i) {
    Amount fee = 0;
    if (!check_tx(p, b.txs[i], set, height, &fee, reason)) return false;
    fees += fee;  // both terms <= MAX_MONEY, so this cannot wrap
    if (fees > MAX_MONEY) return fail("fee overflow");
    if (overwrites_coin(set, b.txs[i])) return fail(kOverwrite);
    apply_tx(set, b.txs[i], height);
  }

  const Transaction& coinbase = b.txs[0];
  const Amount allowed = fees + block_subsidy(height);
  Amount total = 0;
  for (const TxOut& out : coinbase.outputs) {
    if (out.amount > allowed - total) return fail("coinbase over-pays subsidy+fees");
    total += out.amount;
  }
  if (overwrites_coin(set, coinbase)) return fail(kOverwrite);
  apply_tx(set, coinbase, height);
  return true;
}

}  // namespace reference
