#include "crypto/aes_rounds.h"

#include <wmmintrin.h>

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "crypto/bytes.h"

namespace {

// ---- AES round in software ----

constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
  uint8_t r = 0;
  while (b != 0) {
    if (b & 1) r ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1B : 0));
    b >>= 1;
  }
  return r;
}

constexpr std::array<uint8_t, 256> make_sbox() {
  std::array<uint8_t, 256> s{};
  for (int x = 0; x < 256; ++x) {
    // The multiplicative inverse is x^254 in GF(2^8); 0 maps to 0.
    uint8_t inv = 1, base = static_cast<uint8_t>(x);
    for (int e = 254; e != 0; e >>= 1) {
      if (e & 1) inv = gf_mul(inv, base);
      base = gf_mul(base, base);
    }
    if (x == 0) inv = 0;
    uint8_t y = inv;
    for (int k = 1; k <= 4; ++k) y ^= static_cast<uint8_t>((inv << k) | (inv >> (8 - k)));
    s[x] = static_cast<uint8_t>(y ^ 0x63);
  }
  return s;
}

// Column contribution of one state byte from row 0 after SubBytes and MixColumns, packed with row r in bits 8r;
// rows 1 to 3 use the same table rotated, since MixColumns' matrix is circulant.
constexpr std::array<uint32_t, 256> make_column_table() {
  constexpr auto sbox = make_sbox();
  std::array<uint32_t, 256> t{};
  for (int x = 0; x < 256; ++x) {
    uint8_t s = sbox[x];
    t[x] = static_cast<uint32_t>(gf_mul(s, 2)) | static_cast<uint32_t>(s) << 8 | static_cast<uint32_t>(s) << 16 |
           static_cast<uint32_t>(gf_mul(s, 3)) << 24;
  }
  return t;
}

constexpr std::array<uint32_t, 256> COLUMN_TABLE = make_column_table();

inline void software_round(uint8_t* state, const uint8_t* key) {
  uint32_t cols[4];
  for (int c = 0; c < 4; ++c) {
    // ShiftRows moves row r left by r, so output column c takes row r from input column c + r.
    uint32_t t = COLUMN_TABLE[state[4 * c]] ^ std::rotl(COLUMN_TABLE[state[4 * ((c + 1) & 3) + 1]], 8) ^
                 std::rotl(COLUMN_TABLE[state[4 * ((c + 2) & 3) + 2]], 16) ^
                 std::rotl(COLUMN_TABLE[state[4 * ((c + 3) & 3) + 3]], 24);
    cols[c] = t ^ load_le32(key + 4 * c);
  }
  for (int c = 0; c < 4; ++c) store_le32(state + 4 * c, cols[c]);
}

void fill_software(uint8_t* memory, size_t entries, const uint8_t* seed) {
  const uint8_t* k1 = seed;
  const uint8_t* k2 = seed + 16;
  uint8_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = k1[i] ^ k2[i];
  for (size_t e = 0; e < entries; ++e) {
    software_round(x, k1);
    software_round(x, k2);
    std::memcpy(memory + 16 * e, x, 16);
  }
}

// ---- AES round on the processor's instruction ----

// Only this function is compiled for AES-NI, so the rest of the program runs on processors without it.
__attribute__((target("aes,sse4.1"))) void fill_hardware(uint8_t* memory, size_t entries, const uint8_t* seed) {
  const __m128i k1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed));
  const __m128i k2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed + 16));
  __m128i x = _mm_xor_si128(k1, k2);
  __m128i* out = reinterpret_cast<__m128i*>(memory);
  for (size_t e = 0; e < entries; ++e) {
    x = _mm_aesenc_si128(x, k1);
    x = _mm_aesenc_si128(x, k2);
    _mm_storeu_si128(out + e, x);
  }
}

// Several fills at once: each lane's rounds depend on each other, so one lane waits out the instruction's latency
// that the others' rounds fill.
template <size_t N>
__attribute__((target("aes,sse4.1"))) void fill_hardware_lanes(uint8_t* const* memory, size_t entries,
                                                             const uint8_t (*seed)[32]) {
  __m128i k1[N], k2[N], x[N];
  __m128i* out[N];
  for (size_t l = 0; l < N; ++l) {
    k1[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed[l]));
    k2[l] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(seed[l] + 16));
    x[l] = _mm_xor_si128(k1[l], k2[l]);
    out[l] = reinterpret_cast<__m128i*>(memory[l]);
  }
  for (size_t e = 0; e < entries; ++e) {
    for (size_t l = 0; l < N; ++l) x[l] = _mm_aesenc_si128(x[l], k1[l]);
    for (size_t l = 0; l < N; ++l) x[l] = _mm_aesenc_si128(x[l], k2[l]);
    for (size_t l = 0; l < N; ++l) _mm_storeu_si128(out[l] + e, x[l]);
  }
}

}  // namespace

bool aes_hardware_available() {
  static const bool available = __builtin_cpu_supports("aes");
  return available;
}

void aes_round_software(uint8_t state[16], const uint8_t key[16]) { software_round(state, key); }

void aes_fill_software(uint8_t* out, size_t entries, const uint8_t* seed32) { fill_software(out, entries, seed32); }

void aes_fill_hardware(uint8_t* out, size_t entries, const uint8_t* seed32) { fill_hardware(out, entries, seed32); }

void aes_fill_hardware_lanes(uint8_t* const* out, size_t entries, const uint8_t (*seed)[32], size_t lanes) {
  switch (lanes) {
    case 2:
      fill_hardware_lanes<2>(out, entries, seed);
      return;
    case 3:
      fill_hardware_lanes<3>(out, entries, seed);
      return;
    case 4:
      fill_hardware_lanes<4>(out, entries, seed);
      return;
    default:
      std::abort();  // a caller's bug: more lanes than the code has
  }
}
