// HMAC-SHA-512 (RFC 2104): authenticates a wallet's encrypted seed and is PBKDF2's pseudo-random function.
// Cannot fail. Requires: out64 has room for 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

void hmac_sha512(uint8_t* out64, const uint8_t* key, size_t keylen, const uint8_t* msg, size_t msglen);

// The key's padded blocks compressed once, for callers (PBKDF2) that compute many MACs under one key.
namespace hmac_sha512_detail {

struct KeyedStates {
  uint64_t inner[8];  // SHA-512 state after the block key XOR 0x36..
  uint64_t outer[8];  // SHA-512 state after the block key XOR 0x5C..
  KeyedStates(const uint8_t* key, size_t keylen);
  ~KeyedStates();
  KeyedStates(const KeyedStates&) = delete;
  KeyedStates& operator=(const KeyedStates&) = delete;
};

// HMAC of a message given in two parts (either may be empty).
void mac(uint8_t* out64, const KeyedStates& key, const uint8_t* part1, size_t len1, const uint8_t* part2, size_t len2);

// HMAC of a 64-byte message held as eight big-endian words, result in the same form: one compression for each
// of the inner and outer hash, since the padding of a 64-byte message after a 128-byte pad block is fixed.
void mac_of_digest(uint64_t out[8], const KeyedStates& key, const uint64_t in[8]);

}  // namespace hmac_sha512_detail
