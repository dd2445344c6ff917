/*
 * Computes one 64-byte ChaCha20 keystream block from key, counter and nonce, and copies out its
 * first n bytes.
 */
#include "crypto/chacha20.h"

#include <bit>
#include <cstring>

#include "crypto/bytes.h"

namespace {

// Each step reads the word the step before has just changed, so the order is fixed.
inline void quarter_round(uint32_t* x, int a, int b, int c, int d) {
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b];
  x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d];
  x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

namespace chacha20_detail {

void block(uint8_t* out, size_t n, const uint8_t* key32, uint32_t counter, const uint8_t* nonce12) {
  uint32_t state[16] = {0x61707865, 0x3320646E, 0x79622D32, 0x6B206574};
  for (int i = 0; i < 8; ++i) state[4 + i] = load_le32(key32 + 4 * i);
  state[12] = counter;
  for (int i = 0; i < 3; ++i) state[13 + i] = load_le32(nonce12 + 4 * i);

  uint32_t x[16];
  std::memcpy(x, state, sizeof x);
  // Each pass mixes the four columns, then the four diagonals: ten passes make the 20 rounds.
  for (int round = 0; round < 10; ++round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  uint8_t keystream[64];
  // Without adding the starting state, the rounds could be run backwards from the output to the
  // key.
  for (int i = 0; i < 16; ++i) store_le32(keystream + 4 * i, x[i] + state[i]);
  if (n > 0) std::memcpy(out, keystream, n);
  secure_wipe(keystream, sizeof keystream);
  secure_wipe(x, sizeof x);
  secure_wipe(state, sizeof state);
}

}  // namespace chacha20_detail

void chacha20_block(uint8_t* out, size_t n, const uint8_t* key32, const uint8_t* nonce12) {
  // The counter is fixed at 0, so the same key and nonce give the same bytes again.
  chacha20_detail::block(out, n, key32, 0, nonce12);
}
