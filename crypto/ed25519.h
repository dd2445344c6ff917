// Ed25519 signatures (RFC 8032, pure) and the address of a public key (its BLAKE2b-256 digest).
// Key derivation and signing cannot fail; verification returns false for every kind of invalid signature.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Requires: pub32 has room for 32 bytes.
void ed25519_public_key(uint8_t* pub32, const uint8_t* seed32);

// A seed with its public key, derived once. The destructor wipes the seed from memory.
struct KeyPair {
  std::array<uint8_t, 32> seed;
  std::array<uint8_t, 32> public_key;

  explicit KeyPair(const uint8_t* seed32);
  KeyPair(const KeyPair&) = default;
  KeyPair& operator=(const KeyPair&) = default;
  ~KeyPair();
};

// Deterministic: the same seed and message always give the same 64 bytes. pub32 must be the public key of seed32;
// it is trusted, not recomputed. Runs in time independent of the seed.
void ed25519_sign(uint8_t* sig64, const uint8_t* seed32, const uint8_t* pub32, const uint8_t* msg, size_t len);

// Consensus rule: true exactly when S < L, the key decodes (leniently: y >= p taken mod p, x = 0 with the sign
// bit set accepted) and the canonical encoding of S*B - k*A equals R byte for byte. No cofactor multiplication.
[[nodiscard]] bool ed25519_verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len);

// Requires: addr32 has room for 32 bytes.
void address_from_public_key(uint8_t* addr32, const uint8_t* pub32);
