// Payments: reading typed amounts, choosing coins largest first, building, pricing and signing the transaction.
// Nothing here writes a file or talks to a node; failures are false plus one fixed reason text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "chain/chainstate.h"
#include "chain/mempool.h"
#include "chain/primitives.h"
#include "wallet/wallet_file.h"

constexpr Amount FEE_PER_BYTE = 100;
constexpr Amount MIN_FEE = 100'000;

// The fee assumed while selecting n inputs: 100 bytes of overhead plus 140 per input, at least MIN_FEE.
Amount selection_estimate(size_t inputs);

// Coins and a fraction of up to eight decimals ("12.5", ".5", "5."), after optional leading white space and an
// optional '+'. The whole text must be that number: false for text without digits, anything after the number
// ("1,5", "1.5x", "2 coins"), a sign other than '+', a ninth decimal, or a value beyond 64 bits.
// A result of 0 is the caller's to refuse.
[[nodiscard]] bool parse_amount(std::string_view text, Amount* amount);

// Fills every input's unlock with the signature of the one signing digest followed by the wallet's public key.
void sign_transaction(Transaction* tx, const Wallet& wallet);

struct Transfer {
  Transaction tx;
  Amount fee = 0;
  Amount change = 0;
};

// Pays amount to recipient from the wallet's mature coins that no pooled transaction spends, largest first.
// Reasons: "insufficient funds", "insufficient funds after fee". chain and mempool are only read.
[[nodiscard]] bool build_transfer(const Wallet& wallet, const std::array<uint8_t, 32>& recipient, Amount amount,
                                  const ChainState& chain, const Mempool& mempool, Transfer* out, std::string* reason);
