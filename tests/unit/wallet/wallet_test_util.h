// Keys for the wallet-file tests: fixed seeds, so a failure names the same wallet every run.
#pragma once

#include <array>
#include <cstdint>

#include "crypto/ed25519.h"
#include "wallet/wallet_file.h"

// A seed whose bytes are base, base + 3, base + 6, ...
inline Seed test_seed(uint8_t base) {
  Seed s;
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(base + 3 * i);
  return s;
}

inline std::array<uint8_t, 32> public_key_of(const Seed& s) {
  std::array<uint8_t, 32> pk;
  ed25519_public_key(pk.data(), s.data());
  return pk;
}
