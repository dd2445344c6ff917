// Arithmetic modulo p = 2^255 - 19 on five unsigned 51-bit limbs, the layer under crypto/ed25519.cpp.
// Nothing here can fail and nothing branches on or indexes memory by the values; only fe_from_bytes' callers decide
// what a non-canonical input means.
#pragma once

#include <cstdint>

#include "crypto/bytes.h"

namespace ed25519_detail {

__extension__ typedef unsigned __int128 u128;

// Limbs are not kept reduced. The bounds that keep every product inside 128 bits: fe_mul and fe_sq take limbs
// below 2^54 and return limbs below 2^51 + 2^13 (a "product"); fe_add of two products stays below 2^52 + 2^14;
// fe_sub needs a subtrahend no larger than 2p's limbs (any product or decoded value qualifies) and returns limbs
// below minuend + 2^52. The point formulas are written so that every multiplication input stays below 2^54.

constexpr uint64_t MASK51 = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

constexpr Fe FE_ZERO = {{0, 0, 0, 0, 0}};
constexpr Fe FE_ONE = {{1, 0, 0, 0, 0}};
constexpr Fe FE_D = {{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
constexpr Fe FE_2D = {{0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
constexpr Fe FE_SQRTM1 = {{0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};

[[gnu::always_inline]] inline Fe fe_add(const Fe& a, const Fe& b) {
  return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3], a.v[4] + b.v[4]}};
}

// Adds 2p before subtracting so that no limb goes negative.
[[gnu::always_inline]] inline Fe fe_sub(const Fe& a, const Fe& b) {
  return {{a.v[0] + 0xFFFFFFFFFFFDA - b.v[0], a.v[1] + 0xFFFFFFFFFFFFE - b.v[1], a.v[2] + 0xFFFFFFFFFFFFE - b.v[2],
           a.v[3] + 0xFFFFFFFFFFFFE - b.v[3], a.v[4] + 0xFFFFFFFFFFFFE - b.v[4]}};
}

[[gnu::always_inline]] inline Fe fe_neg(const Fe& a) { return fe_sub(FE_ZERO, a); }

[[gnu::always_inline]] inline Fe fe_carry(u128 t0, u128 t1, u128 t2, u128 t3, u128 t4) {
  Fe r;
  t1 += static_cast<uint64_t>(t0 >> 51);
  r.v[0] = static_cast<uint64_t>(t0) & MASK51;
  t2 += static_cast<uint64_t>(t1 >> 51);
  r.v[1] = static_cast<uint64_t>(t1) & MASK51;
  t3 += static_cast<uint64_t>(t2 >> 51);
  r.v[2] = static_cast<uint64_t>(t2) & MASK51;
  t4 += static_cast<uint64_t>(t3 >> 51);
  r.v[3] = static_cast<uint64_t>(t3) & MASK51;
  // 2^255 = 19 (mod p): the carry out of the top limb folds back into the bottom one times 19.
  r.v[0] += static_cast<uint64_t>(t4 >> 51) * 19;
  r.v[4] = static_cast<uint64_t>(t4) & MASK51;
  r.v[1] += r.v[0] >> 51;
  r.v[0] &= MASK51;
  return r;
}

[[gnu::always_inline]] inline Fe fe_mul(const Fe& a, const Fe& b) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t b0 = b.v[0], b1 = b.v[1], b2 = b.v[2], b3 = b.v[3], b4 = b.v[4];
  const uint64_t b1_19 = b1 * 19, b2_19 = b2 * 19, b3_19 = b3 * 19, b4_19 = b4 * 19;
  const u128 t0 = (u128)a0 * b0 + (u128)a1 * b4_19 + (u128)a2 * b3_19 + (u128)a3 * b2_19 + (u128)a4 * b1_19;
  const u128 t1 = (u128)a0 * b1 + (u128)a1 * b0 + (u128)a2 * b4_19 + (u128)a3 * b3_19 + (u128)a4 * b2_19;
  const u128 t2 = (u128)a0 * b2 + (u128)a1 * b1 + (u128)a2 * b0 + (u128)a3 * b4_19 + (u128)a4 * b3_19;
  const u128 t3 = (u128)a0 * b3 + (u128)a1 * b2 + (u128)a2 * b1 + (u128)a3 * b0 + (u128)a4 * b4_19;
  const u128 t4 = (u128)a0 * b4 + (u128)a1 * b3 + (u128)a2 * b2 + (u128)a3 * b1 + (u128)a4 * b0;
  return fe_carry(t0, t1, t2, t3, t4);
}

[[gnu::always_inline]] inline Fe fe_sq(const Fe& a) {
  const uint64_t a0 = a.v[0], a1 = a.v[1], a2 = a.v[2], a3 = a.v[3], a4 = a.v[4];
  const uint64_t d0 = a0 * 2, d1 = a1 * 2, d2_19 = a2 * 38, d3_19 = a3 * 38, a3_19 = a3 * 19, a4_19 = a4 * 19;
  const u128 t0 = (u128)a0 * a0 + (u128)d1 * a4_19 + (u128)d2_19 * a3;
  const u128 t1 = (u128)d0 * a1 + (u128)d2_19 * a4 + (u128)a3 * a3_19;
  const u128 t2 = (u128)d0 * a2 + (u128)a1 * a1 + (u128)d3_19 * a4;
  const u128 t3 = (u128)d0 * a3 + (u128)d1 * a2 + (u128)a4 * a4_19;
  const u128 t4 = (u128)d0 * a4 + (u128)d1 * a3 + (u128)a2 * a2;
  return fe_carry(t0, t1, t2, t3, t4);
}

// Squares n times in a row, as the exponentiation chains need.
inline Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// r = a when bit is 1, unchanged when 0, with the same instructions and memory accesses either way.
[[gnu::always_inline]] inline void fe_cmov(Fe& r, const Fe& a, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  for (int i = 0; i < 5; ++i) r.v[i] ^= (r.v[i] ^ a.v[i]) & mask;
}

// z^(2^250 - 1), the common head of the two exponentiations below; also returns z^11.
inline Fe fe_pow_2_250_minus_1(const Fe& z, Fe* z11_out) {
  const Fe z2 = fe_sq(z);
  const Fe z9 = fe_mul(fe_sq_n(z2, 2), z);
  const Fe z11 = fe_mul(z9, z2);
  const Fe z_5_0 = fe_mul(fe_sq(z11), z9);
  const Fe z_10_0 = fe_mul(fe_sq_n(z_5_0, 5), z_5_0);
  const Fe z_20_0 = fe_mul(fe_sq_n(z_10_0, 10), z_10_0);
  const Fe z_40_0 = fe_mul(fe_sq_n(z_20_0, 20), z_20_0);
  const Fe z_50_0 = fe_mul(fe_sq_n(z_40_0, 10), z_10_0);
  const Fe z_100_0 = fe_mul(fe_sq_n(z_50_0, 50), z_50_0);
  const Fe z_200_0 = fe_mul(fe_sq_n(z_100_0, 100), z_100_0);
  if (z11_out != nullptr) *z11_out = z11;
  return fe_mul(fe_sq_n(z_200_0, 50), z_50_0);
}

// z^(p - 2) = z^(2^255 - 21), which is 1/z for z != 0 and 0 for z = 0. A fixed chain: the same work for every z.
inline Fe fe_invert(const Fe& z) {
  Fe z11;
  const Fe t = fe_pow_2_250_minus_1(z, &z11);
  return fe_mul(fe_sq_n(t, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), the exponent of the square-root candidate.
inline Fe fe_pow_p58(const Fe& z) { return fe_mul(fe_sq_n(fe_pow_2_250_minus_1(z, nullptr), 2), z); }

// Bit 255 is ignored; values from p to 2^255 - 1 are kept as they are and behave as their residue mod p.
inline Fe fe_from_bytes(const uint8_t* s) {
  Fe r;
  r.v[0] = load_le64(s) & MASK51;
  r.v[1] = (load_le64(s + 6) >> 3) & MASK51;
  r.v[2] = (load_le64(s + 12) >> 6) & MASK51;
  r.v[3] = (load_le64(s + 19) >> 1) & MASK51;
  r.v[4] = (load_le64(s + 24) >> 12) & MASK51;
  return r;
}

// Writes the unique representative in [0, p).
inline void fe_to_bytes(uint8_t* out, const Fe& a) {
  Fe t = fe_carry(a.v[0], a.v[1], a.v[2], a.v[3], a.v[4]);
  // Now t < 2p with every limb below 2^52; q = 1 exactly when t >= p, found as the top carry of t + 19.
  uint64_t q = (t.v[0] + 19) >> 51;
  q = (t.v[1] + q) >> 51;
  q = (t.v[2] + q) >> 51;
  q = (t.v[3] + q) >> 51;
  q = (t.v[4] + q) >> 51;
  t.v[0] += 19 * q;
  for (int i = 0; i < 4; ++i) {
    t.v[i + 1] += t.v[i] >> 51;
    t.v[i] &= MASK51;
  }
  t.v[4] &= MASK51;
  store_le64(out, t.v[0] | t.v[1] << 51);
  store_le64(out + 8, t.v[1] >> 13 | t.v[2] << 38);
  store_le64(out + 16, t.v[2] >> 26 | t.v[3] << 25);
  store_le64(out + 24, t.v[3] >> 39 | t.v[4] << 12);
}

[[nodiscard]] inline bool fe_is_zero(const Fe& a) {
  uint8_t s[32];
  fe_to_bytes(s, a);
  static const uint8_t zero[32] = {};
  return ct_equal(s, zero, 32);
}

inline int fe_low_bit(const Fe& a) {
  uint8_t s[32];
  fe_to_bytes(s, a);
  return s[0] & 1;
}

}  // namespace ed25519_detail
