#include "crypto/ed25519_internal.h"

#include "crypto/bytes.h"

namespace ed25519_detail {
namespace {

__extension__ typedef unsigned __int128 u128;

constexpr uint64_t L_WORDS[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};
// floor(2^512 / L), the Barrett constant for words of 64 bits.
constexpr uint64_t MU[5] = {0xed9ce5a30a2c131b, 0x2106215d086329a7, 0xffffffffffffffeb, 0xffffffffffffffff, 0xf};

// r = r - L when that does not borrow; both results are computed and one is kept by mask.
void subtract_l_if_not_below(uint64_t r[5]) {
  uint64_t diff[5];
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 t = (u128)r[i] - (i < 4 ? L_WORDS[i] : 0) - borrow;
    diff[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  const uint64_t keep_diff = borrow - 1;  // all ones when no borrow
  for (int i = 0; i < 5; ++i) r[i] ^= (r[i] ^ diff[i]) & keep_diff;
}

// Barrett reduction with base 2^64 and L of four words: q = floor(floor(x / 2^192) * MU / 2^320). The two
// truncations lose less than 2^-60 (the low 192 bits of x over L) and less than frac(2^512 / L) = 0.2249...
// (MU's own fraction, scaled by floor(x / 2^192) / 2^320 < 1), together less than 1: q is floor(x / L) or one
// below it, so x - q*L, computed modulo 2^320, lies in [0, 2L) and one masked subtraction finishes it.
void reduce_words(uint8_t* out32, const uint64_t x[8]) {
  uint64_t prod[10] = {};
  for (int i = 0; i < 5; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 5; ++j) {
      const u128 t = (u128)x[3 + i] * MU[j] + prod[i + j] + carry;
      prod[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    prod[i + 5] = carry;
  }
  const uint64_t* q = prod + 5;
  uint64_t ql[5] = {};  // q * L modulo 2^320
  for (int i = 0; i < 5; ++i) {
    uint64_t carry = 0;
    for (int j = 0; i + j < 5 && j < 4; ++j) {
      const u128 t = (u128)q[i] * L_WORDS[j] + ql[i + j] + carry;
      ql[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    if (i + 4 < 5) ql[i + 4] += carry;
  }
  uint64_t r[5];
  uint64_t borrow = 0;
  for (int i = 0; i < 5; ++i) {
    const u128 t = (u128)x[i] - ql[i] - borrow;
    r[i] = static_cast<uint64_t>(t);
    borrow = static_cast<uint64_t>(t >> 64) & 1;
  }
  subtract_l_if_not_below(r);
  for (int i = 0; i < 4; ++i) store_le64(out32 + 8 * i, r[i]);
  secure_wipe(prod, sizeof prod);
  secure_wipe(ql, sizeof ql);
  secure_wipe(r, sizeof r);
}

}  // namespace

void scalar_reduce64(uint8_t* out32, const uint8_t* in64) {
  uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = load_le64(in64 + 8 * i);
  reduce_words(out32, x);
  secure_wipe(x, sizeof x);
}

void scalar_mul_add(uint8_t* out32, const uint8_t* k32, const uint8_t* a32, const uint8_t* r32) {
  uint64_t k[4], a[4], prod[8] = {};
  for (int i = 0; i < 4; ++i) {
    k[i] = load_le64(k32 + 8 * i);
    a[i] = load_le64(a32 + 8 * i);
  }
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      const u128 t = (u128)k[i] * a[j] + prod[i + j] + carry;
      prod[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    prod[i + 4] = carry;
  }
  // (2^256 - 1)^2 + 2^256 - 1 < 2^512: the sum never carries out of the top word.
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const u128 t = (u128)prod[i] + (i < 4 ? load_le64(r32 + 8 * i) : 0) + carry;
    prod[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  reduce_words(out32, prod);
  secure_wipe(k, sizeof k);
  secure_wipe(a, sizeof a);
  secure_wipe(prod, sizeof prod);
}

bool scalar_below_l(const uint8_t* s) {
  static constexpr uint8_t L_BYTES[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  for (int i = 31; i >= 0; --i) {
    if (s[i] < L_BYTES[i]) return true;
    if (s[i] > L_BYTES[i]) return false;
  }
  return false;  // equal to L
}

}  // namespace ed25519_detail
