/*
 * Computes HMAC-SHA-512 by hashing the message under one keyed state, then hashing that digest
 * under a second. KeyedStates turns the key into both states and wipes them on destruction, so it
 * must outlive the MACs that read it. General messages stream through mac, while mac_of_digest
 * handles exactly 64 bytes with two direct compressions.
 */
#include "crypto/hmac_sha512.h"

#include <cstring>

#include "crypto/bytes.h"
#include "crypto/sha512.h"

namespace {

using sha512_detail::BLOCK_BYTES;

constexpr uint8_t IPAD[16] = {0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36,
                              0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36, 0x36};
constexpr uint8_t OPAD[16] = {0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C,
                              0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C, 0x5C};

void padded_state(uint64_t state[8], const uint8_t* padded_key, const uint8_t* pad) {
  uint8_t block[BLOCK_BYTES];
  for (size_t i = 0; i < BLOCK_BYTES; i += 16)
    for (size_t j = 0; j < 16; ++j) block[i + j] = padded_key[i + j] ^ pad[j];
  std::memcpy(state, sha512_detail::INITIAL_STATE, 8 * sizeof(uint64_t));
  sha512_detail::compress(state, block);
  secure_wipe(block, sizeof block);
}

}  // namespace

namespace hmac_sha512_detail {

KeyedStates::KeyedStates(const uint8_t* key, size_t keylen) {
  // A key longer than a block is replaced by its digest; a key of exactly one block is used as it is.
  uint8_t padded[BLOCK_BYTES] = {};
  // The zero fill completes short keys: a 200-byte key becomes a 64-byte digest followed by 64
  // zeros. An empty key skips memcpy, so its pointer may be null.
  if (keylen > BLOCK_BYTES)
    sha512(padded, key, keylen);
  else if (keylen > 0)
    std::memcpy(padded, key, keylen);
  padded_state(inner, padded, IPAD);
  padded_state(outer, padded, OPAD);
  secure_wipe(padded, sizeof padded);
}

KeyedStates::~KeyedStates() {
  secure_wipe(inner, sizeof inner);
  secure_wipe(outer, sizeof outer);
}

void mac(uint8_t* out64, const KeyedStates& key, const uint8_t* part1, size_t len1, const uint8_t* part2, size_t len2) {
  uint8_t inner_digest[64];
  // The pad block is already compressed into the state, so its 128 bytes are passed as the count
  // hashed so far.
  sha512_detail::Stream inner(key.inner, BLOCK_BYTES);
  inner.update(part1, len1);
  inner.update(part2, len2);
  inner.finish(inner_digest);
  sha512_detail::Stream outer(key.outer, BLOCK_BYTES);
  outer.update(inner_digest, sizeof inner_digest);
  outer.finish(out64);
  secure_wipe(inner_digest, sizeof inner_digest);
}

void mac_of_digest(uint64_t out[8], const KeyedStates& key, const uint64_t in[8]) {
  // Message words, then 0x80, zeros and the bit length of pad block plus message: (128 + 64) * 8.
  uint64_t w[16] = {};
  std::memcpy(w, in, 8 * sizeof(uint64_t));
  w[8] = uint64_t{0x80} << 56;
  w[15] = (BLOCK_BYTES + 64) * 8;
  uint64_t state[8];
  std::memcpy(state, key.inner, sizeof state);
  sha512_detail::compress_words(state, w);
  // Only words 0 to 7 change. The inner digest is also 64 bytes after a 128-byte block, so the
  // padding and the length, 1536 bits, still fit.
  std::memcpy(w, state, sizeof state);
  std::memcpy(state, key.outer, sizeof state);
  sha512_detail::compress_words(state, w);
  // Written last, after in was copied, so out and in may be the same array, as PBKDF2's loop
  // passes them.
  std::memcpy(out, state, sizeof state);
  secure_wipe(w, sizeof w);
  secure_wipe(state, sizeof state);
}

}  // namespace hmac_sha512_detail

void hmac_sha512(uint8_t* out64, const uint8_t* key, size_t keylen, const uint8_t* msg, size_t msglen) {
  const hmac_sha512_detail::KeyedStates keyed(key, keylen);
  hmac_sha512_detail::mac(out64, keyed, msg, msglen, nullptr, 0);
}
