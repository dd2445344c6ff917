// The first implementation: a plain double-and-add ladder with no tables and a bit-by-bit reduction modulo L.
// Slow but easy to check by eye, it is the yardstick the fast code in crypto/ is compared against.
#include "tests/unit/crypto/ed25519_reference.h"

#include <cstring>

#include "crypto/blake2b.h"
#include "crypto/bytes.h"
#include "crypto/sha512.h"

namespace {

__extension__ typedef unsigned __int128 u128;

// ---- Field arithmetic modulo p = 2^255 - 19: five 51-bit limbs ----
//
// Limbs are not kept reduced. The bounds that keep every product inside 128 bits: fe_mul and fe_sq take limbs
// below 2^54 and return limbs below 2^51 + 2^13; fe_add of two such results stays below 2^53; fe_sub needs a
// subtrahend below 2p's limbs (any fe_mul result qualifies) and returns limbs below minuend + 2^52.

constexpr uint64_t MASK51 = (uint64_t{1} << 51) - 1;

struct Fe {
  uint64_t v[5];
};

constexpr Fe FE_ZERO = {{0, 0, 0, 0, 0}};
constexpr Fe FE_ONE = {{1, 0, 0, 0, 0}};
constexpr Fe FE_D = {{0x34dca135978a3, 0x1a8283b156ebd, 0x5e7a26001c029, 0x739c663a03cbb, 0x52036cee2b6ff}};
constexpr Fe FE_2D = {{0x69b9426b2f159, 0x35050762add7a, 0x3cf44c0038052, 0x6738cc7407977, 0x2406d9dc56dff}};
constexpr Fe FE_SQRTM1 = {{0x61b274a0ea0b0, 0xd5a5fc8f189d, 0x7ef5e9cbd0c60, 0x78595a6804c9e, 0x2b8324804fc1d}};

inline Fe fe_add(const Fe& a, const Fe& b) {
  Fe r;
  for (int i = 0; i < 5; ++i) r.v[i] = a.v[i] + b.v[i];
  return r;
}

// Adds 2p before subtracting so that no limb goes negative.
inline Fe fe_sub(const Fe& a, const Fe& b) {
  Fe r;
  r.v[0] = a.v[0] + 0xFFFFFFFFFFFDA - b.v[0];
  for (int i = 1; i < 5; ++i) r.v[i] = a.v[i] + 0xFFFFFFFFFFFFE - b.v[i];
  return r;
}

inline Fe fe_neg(const Fe& a) { return fe_sub(FE_ZERO, a); }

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

inline Fe fe_sq_n(Fe a, int n) {
  for (int i = 0; i < n; ++i) a = fe_sq(a);
  return a;
}

// z^(2^250 - 1), the common head of the two exponentiations below; also returns z^11.
Fe fe_pow_2_250_minus_1(const Fe& z, Fe* z11_out) {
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

// z^(p - 2) = z^(2^255 - 21), which is 1/z for z != 0.
Fe fe_invert(const Fe& z) {
  Fe z11;
  const Fe t = fe_pow_2_250_minus_1(z, &z11);
  return fe_mul(fe_sq_n(t, 5), z11);
}

// z^((p - 5) / 8) = z^(2^252 - 3), the exponent of the square-root candidate.
Fe fe_pow_p58(const Fe& z) { return fe_mul(fe_sq_n(fe_pow_2_250_minus_1(z, nullptr), 2), z); }

// Bit 255 is ignored; values from p to 2^255 - 1 are kept as they are and behave as their residue mod p.
Fe fe_from_bytes(const uint8_t* s) {
  Fe r;
  r.v[0] = load_le64(s) & MASK51;
  r.v[1] = (load_le64(s + 6) >> 3) & MASK51;
  r.v[2] = (load_le64(s + 12) >> 6) & MASK51;
  r.v[3] = (load_le64(s + 19) >> 1) & MASK51;
  r.v[4] = (load_le64(s + 24) >> 12) & MASK51;
  return r;
}

// Writes the unique representative in [0, p).
void fe_to_bytes(uint8_t* out, const Fe& a) {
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

bool fe_is_zero(const Fe& a) {
  uint8_t s[32];
  fe_to_bytes(s, a);
  static const uint8_t zero[32] = {};
  return ct_equal(s, zero, 32);
}

int fe_low_bit(const Fe& a) {
  uint8_t s[32];
  fe_to_bytes(s, a);
  return s[0] & 1;
}

// ---- Points in extended coordinates: x = X/Z, y = Y/Z, x*y = T/Z ----

struct Point {
  Fe X, Y, Z, T;
};

// The second operand of an addition in the form the unified formula consumes, computed once per scalar
// multiplication instead of once per bit.
struct AddendForm {
  Fe y_plus_x, y_minus_x, t_2d, z_2;
};

constexpr Point IDENTITY = {FE_ZERO, FE_ONE, FE_ONE, FE_ZERO};

AddendForm to_addend(const Point& p) {
  return {fe_add(p.Y, p.X), fe_sub(p.Y, p.X), fe_mul(p.T, FE_2D), fe_add(p.Z, p.Z)};
}

// The unified formula (add-2008-hwcd-3 with k = 2d): complete on this curve, so no input needs special handling.
Point point_add(const Point& p, const AddendForm& q) {
  const Fe a = fe_mul(fe_sub(p.Y, p.X), q.y_minus_x);
  const Fe b = fe_mul(fe_add(p.Y, p.X), q.y_plus_x);
  const Fe c = fe_mul(p.T, q.t_2d);
  const Fe d = fe_mul(p.Z, q.z_2);
  const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// The same unified formula with both operands equal; the products of equal factors become squarings.
Point point_double(const Point& p) {
  const Fe a = fe_sq(fe_sub(p.Y, p.X));
  const Fe b = fe_sq(fe_add(p.Y, p.X));
  const Fe c = fe_mul(fe_sq(p.T), FE_2D);
  const Fe zz = fe_sq(p.Z);
  const Fe d = fe_add(zz, zz);
  const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// r = q when bit is 1, unchanged when 0, touching the same memory with the same instructions either way.
void point_cmov(Point& r, const Point& q, uint64_t bit) {
  const uint64_t mask = 0 - bit;
  Fe* rf[4] = {&r.X, &r.Y, &r.Z, &r.T};
  const Fe* qf[4] = {&q.X, &q.Y, &q.Z, &q.T};
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 5; ++i) rf[k]->v[i] ^= (rf[k]->v[i] ^ qf[k]->v[i]) & mask;
}

Point point_negate(const Point& p) { return {fe_neg(p.X), p.Y, p.Z, fe_neg(p.T)}; }

// An addend with Z = 1, which every point that comes out of decoding has: the formula's Z1*2*Z2 becomes 2*Z1.
struct AffineAddend {
  Fe y_plus_x, y_minus_x, t_2d;
};

AffineAddend to_affine_addend(const Point& p) { return {fe_add(p.Y, p.X), fe_sub(p.Y, p.X), fe_mul(p.T, FE_2D)}; }

Point point_add_affine(const Point& p, const AffineAddend& q) {
  const Fe a = fe_mul(fe_sub(p.Y, p.X), q.y_minus_x);
  const Fe b = fe_mul(fe_add(p.Y, p.X), q.y_plus_x);
  const Fe c = fe_mul(p.T, q.t_2d);
  const Fe d = fe_add(p.Z, p.Z);
  const Fe e = fe_sub(b, a), f = fe_sub(d, c), g = fe_add(d, c), h = fe_add(b, a);
  return {fe_mul(e, f), fe_mul(g, h), fe_mul(f, g), fe_mul(e, h)};
}

// Double-and-add over all 256 bits, always adding and keeping the sum only through a conditional move, so the
// work and the memory touched are the same for every scalar. Requires: p.Z == 1 (a freshly decoded point or
// its negation).
Point scalar_mul(const uint8_t* scalar32, const Point& p) {
  const AffineAddend addend = to_affine_addend(p);
  Point q = IDENTITY;
  for (int n = 255; n >= 0; --n) {
    q = point_double(q);
    const Point sum = point_add_affine(q, addend);
    point_cmov(q, sum, (scalar32[n >> 3] >> (n & 7)) & 1);
  }
  return q;
}

void point_encode(uint8_t* out, const Point& p) {
  const Fe zinv = fe_invert(p.Z);
  const Fe x = fe_mul(p.X, zinv);
  const Fe y = fe_mul(p.Y, zinv);
  fe_to_bytes(out, y);
  out[31] |= static_cast<uint8_t>(fe_low_bit(x) << 7);
}

// Lenient on purpose, as consensus requires: a y of p or more is used mod p, and x = 0 with the sign bit set
// decodes to x = 0. Only a y with no matching x fails.
bool point_decode(Point& out, const uint8_t* s) {
  const Fe y = fe_from_bytes(s);
  const Fe yy = fe_sq(y);
  const Fe u = fe_sub(yy, FE_ONE);
  const Fe v = fe_add(fe_mul(FE_D, yy), FE_ONE);
  const Fe v3 = fe_mul(fe_sq(v), v);
  const Fe v7 = fe_mul(fe_sq(v3), v);
  Fe x = fe_mul(fe_mul(u, v3), fe_pow_p58(fe_mul(u, v7)));
  const Fe vxx = fe_mul(v, fe_sq(x));
  if (!fe_is_zero(fe_sub(vxx, u))) {
    if (!fe_is_zero(fe_add(vxx, u))) return false;
    x = fe_mul(x, FE_SQRTM1);
  }
  if (fe_low_bit(x) != (s[31] >> 7)) x = fe_neg(x);
  out = {x, y, FE_ONE, fe_mul(x, y)};
  return true;
}

Point base_point() {
  // The standard encoding of B; decoded on every use rather than kept as a precomputed point.
  static const uint8_t encoded[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  Point b;
  point_decode(b, encoded);
  return b;
}

// ---- Scalars modulo L = 2^252 + 27742317777372353535851937790883648493 ----

constexpr uint8_t L_BYTES[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                 0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr uint64_t L_WORDS[4] = {0x5812631a5cf5d3ed, 0x14def9dea2f79cd6, 0, 0x1000000000000000};

// Reduces a 512-bit little-endian number (eight words) bit by bit from the top: acc = 2*acc + bit, then acc - L
// replaces acc when it does not borrow. Both outcomes are computed every time, so secret scalars cost the same.
void reduce_words_mod_l(uint8_t* out32, const uint64_t* x8) {
  uint64_t acc[4] = {0, 0, 0, 0};
  for (int n = 511; n >= 0; --n) {
    const uint64_t bit = (x8[n >> 6] >> (n & 63)) & 1;
    // acc < L < 2^253, so doubling and adding a bit cannot overflow 256 bits.
    acc[3] = acc[3] << 1 | acc[2] >> 63;
    acc[2] = acc[2] << 1 | acc[1] >> 63;
    acc[1] = acc[1] << 1 | acc[0] >> 63;
    acc[0] = acc[0] << 1 | bit;
    uint64_t diff[4];
    uint64_t borrow = 0;
    for (int i = 0; i < 4; ++i) {
      const u128 t = (u128)acc[i] - L_WORDS[i] - borrow;
      diff[i] = static_cast<uint64_t>(t);
      borrow = static_cast<uint64_t>(t >> 64) & 1;
    }
    const uint64_t keep_diff = borrow - 1;  // all ones when no borrow
    for (int i = 0; i < 4; ++i) acc[i] ^= (acc[i] ^ diff[i]) & keep_diff;
  }
  for (int i = 0; i < 4; ++i) store_le64(out32 + 8 * i, acc[i]);
  secure_wipe(acc, sizeof acc);
}

void reduce64_mod_l(uint8_t* out32, const uint8_t* in64) {
  uint64_t x[8];
  for (int i = 0; i < 8; ++i) x[i] = load_le64(in64 + 8 * i);
  reduce_words_mod_l(out32, x);
  secure_wipe(x, sizeof x);
}

// (k * a + r) mod L, with the full 512-bit product formed first.
void mul_add_mod_l(uint8_t* out32, const uint8_t* k32, const uint8_t* a32, const uint8_t* r32) {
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
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    const u128 t = (u128)prod[i] + (i < 4 ? load_le64(r32 + 8 * i) : 0) + carry;
    prod[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  reduce_words_mod_l(out32, prod);
  secure_wipe(k, sizeof k);
  secure_wipe(a, sizeof a);
  secure_wipe(prod, sizeof prod);
}

bool scalar_below_l(const uint8_t* s) {
  for (int i = 31; i >= 0; --i) {
    if (s[i] < L_BYTES[i]) return true;
    if (s[i] > L_BYTES[i]) return false;
  }
  return false;  // equal to L
}

// h = SHA-512(seed); the secret scalar is h's first half, clamped; the nonce prefix is its second half.
void expand_seed(uint8_t* h64, const uint8_t* seed32) {
  sha512(h64, seed32, 32);
  h64[0] &= 0xF8;
  h64[31] &= 0x3F;
  h64[31] |= 0x40;
}

void hash_to_scalar(uint8_t* out32, const uint8_t* a32, const uint8_t* b32, const uint8_t* msg, size_t len) {
  sha512_detail::Stream s;
  if (a32 != nullptr) s.update(a32, 32);
  s.update(b32, 32);
  s.update(msg, len);
  uint8_t digest[64];
  s.finish(digest);
  reduce64_mod_l(out32, digest);
  secure_wipe(digest, sizeof digest);
}

}  // namespace

namespace ed25519_reference {

void public_key(uint8_t* pub32, const uint8_t* seed32) {
  uint8_t h[64];
  expand_seed(h, seed32);
  point_encode(pub32, scalar_mul(h, base_point()));
}

void sign(uint8_t* sig64, const uint8_t* seed32, const uint8_t* pub32, const uint8_t* msg, size_t len) {
  uint8_t h[64];
  expand_seed(h, seed32);
  uint8_t r[32];
  hash_to_scalar(r, nullptr, h + 32, msg, len);
  uint8_t big_r[32];
  point_encode(big_r, scalar_mul(r, base_point()));
  uint8_t k[32];
  hash_to_scalar(k, big_r, pub32, msg, len);
  uint8_t s[32];
  mul_add_mod_l(s, k, h, r);
  std::memcpy(sig64, big_r, 32);
  std::memcpy(sig64 + 32, s, 32);
}

bool verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len) {
  const uint8_t* big_r = sig64;
  const uint8_t* s = sig64 + 32;
  if (!scalar_below_l(s)) return false;
  Point a;
  if (!point_decode(a, pub32)) return false;
  uint8_t k[32];
  hash_to_scalar(k, big_r, pub32, msg, len);
  const Point sum = point_add(scalar_mul(s, base_point()), to_addend(scalar_mul(k, point_negate(a))));
  uint8_t encoded[32];
  point_encode(encoded, sum);
  return ct_equal(encoded, big_r, 32);
}

void scalar_reduce64(uint8_t* out32, const uint8_t* in64) { reduce64_mod_l(out32, in64); }

void scalar_mul_add(uint8_t* out32, const uint8_t* k32, const uint8_t* a32, const uint8_t* r32) {
  mul_add_mod_l(out32, k32, a32, r32);
}

void scalar_mul_point(uint8_t* out32, const uint8_t* scalar32, const uint8_t* point32) {
  Point p;
  if (!point_decode(p, point32)) p = IDENTITY;
  point_encode(out32, scalar_mul(scalar32, p));
}

bool point_add_encoded(uint8_t* out32, const uint8_t* p32, const uint8_t* q32) {
  Point p, q;
  if (!point_decode(p, p32) || !point_decode(q, q32)) return false;
  point_encode(out32, point_add(p, to_addend(q)));
  return true;
}

bool verify_point_encoded(uint8_t* out32, const uint8_t* s32, const uint8_t* k32, const uint8_t* pub32) {
  Point a;
  if (!point_decode(a, pub32)) return false;
  const Point sum = point_add(scalar_mul(s32, base_point()), to_addend(scalar_mul(k32, point_negate(a))));
  point_encode(out32, sum);
  return true;
}

}  // namespace ed25519_reference
