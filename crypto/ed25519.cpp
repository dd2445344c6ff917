#include "crypto/ed25519.h"

#include <cstring>

#include "crypto/blake2b.h"
#include "crypto/bytes.h"
#include "crypto/ed25519_field.h"
#include "crypto/ed25519_internal.h"
#include "crypto/sha512.h"

// Constant time: key derivation and signing touch secrets only through fixed_base_mul, the scalar functions of
// ed25519_scalar.h and SHA-512. fixed_base_mul recodes the scalar into signed digits with arithmetic alone, reads
// every entry of a table row and keeps one by masked moves (select_precomputed), negates by a masked move, and
// runs the same additions and doublings for every scalar; the final inversion is a fixed exponentiation chain.
// Verification works on public data only and takes shortcuts that depend on it (windowed recoding, table
// lookups by digit, skipped zero digits).

using namespace ed25519_detail;

namespace {

// ---- Points ----
//
// Four forms of a point on -x^2 + y^2 = 1 + d x^2 y^2, so that each operation pays only for what it needs:
//   Extended  (X : Y : Z : T) with x = X/Z, y = Y/Z, x*y = T/Z, the input of an addition.
//   Projective (X : Y : Z), enough for a doubling, one multiplication cheaper to produce.
//   Completed ((E : G), (H : F)) with x = E/G, y = H/F, what additions and doublings return before any
//     multiplication; turned into either of the above at the price of three or four multiplications.
//   Cached (Y+X, Y-X, 2Z, 2dT) and Precomputed (y+x, y-x, 2dxy, Z = 1): the second operand of an addition,
//     prepared once per table entry.

struct Extended {
  Fe X, Y, Z, T;
};
struct Projective {
  Fe X, Y, Z;
};
struct Completed {
  Fe E, F, G, H;
};
struct Cached {
  Fe y_plus_x, y_minus_x, z2, t2d;
};
struct Precomputed {
  Fe y_plus_x, y_minus_x, xy2d;
};

constexpr Projective PROJECTIVE_IDENTITY = {FE_ZERO, FE_ONE, FE_ONE};
constexpr Extended EXTENDED_IDENTITY = {FE_ZERO, FE_ONE, FE_ONE, FE_ZERO};
constexpr Precomputed PRECOMPUTED_IDENTITY = {FE_ONE, FE_ONE, FE_ZERO};

inline Extended to_extended(const Completed& c) {
  return {fe_mul(c.E, c.F), fe_mul(c.G, c.H), fe_mul(c.F, c.G), fe_mul(c.E, c.H)};
}

inline Projective to_projective(const Completed& c) { return {fe_mul(c.E, c.F), fe_mul(c.G, c.H), fe_mul(c.F, c.G)}; }

inline Projective to_projective(const Extended& p) { return {p.X, p.Y, p.Z}; }

inline Cached to_cached(const Extended& p) {
  return {fe_add(p.Y, p.X), fe_sub(p.Y, p.X), fe_add(p.Z, p.Z), fe_mul(p.T, FE_2D)};
}

// Doubling for a = -1 (dbl-2008-hwcd) with every output negated, which keeps both coordinates and lets each
// subtraction take a product as subtrahend.
inline Completed point_double(const Projective& p) {
  const Fe xx = fe_sq(p.X);
  const Fe yy = fe_sq(p.Y);
  const Fe zz = fe_sq(p.Z);
  const Fe c = fe_add(zz, zz);
  const Fe h = fe_add(xx, yy);
  const Fe e = fe_sub(h, fe_sq(fe_add(p.X, p.Y)));
  const Fe g = fe_sub(xx, yy);
  return {e, fe_add(c, g), g, h};
}

// The unified addition (add-2008-hwcd-3 with k = 2d): complete on this curve, so no input needs special handling.
// subtract = true adds -q instead, which is q with y+x and y-x swapped and 2dT negated.
template <bool subtract>
inline Completed point_add(const Extended& p, const Cached& q) {
  const Fe a = fe_mul(fe_sub(p.Y, p.X), subtract ? q.y_plus_x : q.y_minus_x);
  const Fe b = fe_mul(fe_add(p.Y, p.X), subtract ? q.y_minus_x : q.y_plus_x);
  const Fe c = fe_mul(p.T, q.t2d);
  const Fe d = fe_mul(p.Z, q.z2);
  const Fe f = subtract ? fe_add(d, c) : fe_sub(d, c);
  const Fe g = subtract ? fe_sub(d, c) : fe_add(d, c);
  return {fe_sub(b, a), f, g, fe_add(b, a)};
}

template <bool subtract>
inline Completed point_add(const Extended& p, const Precomputed& q) {
  const Fe a = fe_mul(fe_sub(p.Y, p.X), subtract ? q.y_plus_x : q.y_minus_x);
  const Fe b = fe_mul(fe_add(p.Y, p.X), subtract ? q.y_minus_x : q.y_plus_x);
  const Fe c = fe_mul(p.T, q.xy2d);
  const Fe d = fe_add(p.Z, p.Z);
  const Fe f = subtract ? fe_add(d, c) : fe_sub(d, c);
  const Fe g = subtract ? fe_sub(d, c) : fe_add(d, c);
  return {fe_sub(b, a), f, g, fe_add(b, a)};
}

inline Precomputed to_precomputed(const Extended& p) {
  const Fe zinv = fe_invert(p.Z);
  const Fe x = fe_mul(p.X, zinv), y = fe_mul(p.Y, zinv);
  return {fe_add(y, x), fe_sub(y, x), fe_mul(fe_mul(x, y), FE_2D)};
}

void point_encode(uint8_t* out, const Projective& p) {
  const Fe zinv = fe_invert(p.Z);
  const Fe x = fe_mul(p.X, zinv);
  const Fe y = fe_mul(p.Y, zinv);
  fe_to_bytes(out, y);
  out[31] |= static_cast<uint8_t>(fe_low_bit(x) << 7);
}

// Lenient on purpose, as consensus requires: a y of p or more is used mod p, and x = 0 with the sign bit set
// decodes to x = 0. Only a y with no matching x fails.
bool point_decode(Extended& out, const uint8_t* s) {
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

Extended base_point() {
  // The standard encoding of B.
  static const uint8_t encoded[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                      0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  Extended b;
  point_decode(b, encoded);
  return b;
}

// ---- Tables of multiples of B, built once on first use (thread-safe as a function-local static) ----

constexpr int BASE_ROWS = 32;     // row i holds 1..8 times 256^i * B
constexpr int BASE_ROW_SIZE = 8;
constexpr int VERIFY_B_WINDOW = 8;  // signed digits up to 127: odd multiples 1, 3, ..., 127 of B
constexpr int VERIFY_B_ENTRIES = 1 << (VERIFY_B_WINDOW - 2);

struct BaseTables {
  Precomputed rows[BASE_ROWS][BASE_ROW_SIZE];
  Precomputed odd[VERIFY_B_ENTRIES];
};

BaseTables build_base_tables() {
  BaseTables t;
  Extended row_base = base_point();
  for (int i = 0; i < BASE_ROWS; ++i) {
    const Cached step = to_cached(row_base);
    Extended multiple = row_base;
    for (int j = 0; j < BASE_ROW_SIZE; ++j) {
      t.rows[i][j] = to_precomputed(multiple);
      multiple = to_extended(point_add<false>(multiple, step));
    }
    Projective p = to_projective(row_base);
    for (int k = 0; k < 7; ++k) p = to_projective(point_double(p));
    row_base = to_extended(point_double(p));
  }
  const Extended b = base_point();
  const Cached two_b = to_cached(to_extended(point_double(to_projective(b))));
  Extended multiple = b;
  for (int j = 0; j < VERIFY_B_ENTRIES; ++j) {
    t.odd[j] = to_precomputed(multiple);
    multiple = to_extended(point_add<false>(multiple, two_b));
  }
  return t;
}

const BaseTables& base_tables() {
  static const BaseTables tables = build_base_tables();
  return tables;
}

// ---- Fixed-base multiplication, constant time ----

// 1 when a == b, else 0, without a branch.
inline uint64_t equal_mask_bit(uint64_t a, uint64_t b) { return ((a ^ b) - 1) >> 63; }

// digit * row[0], for a digit in [-8, 8], reading the whole row whatever the digit.
Precomputed select_precomputed(const Precomputed row[BASE_ROW_SIZE], int8_t digit) {
  const uint64_t negative = static_cast<uint64_t>(static_cast<int64_t>(digit) >> 63) & 1;
  const uint64_t magnitude = static_cast<uint64_t>((digit ^ -static_cast<int64_t>(negative)) + static_cast<int64_t>(negative));
  Precomputed t = PRECOMPUTED_IDENTITY;
  for (int j = 0; j < BASE_ROW_SIZE; ++j) {
    const uint64_t hit = equal_mask_bit(magnitude, static_cast<uint64_t>(j + 1));
    fe_cmov(t.y_plus_x, row[j].y_plus_x, hit);
    fe_cmov(t.y_minus_x, row[j].y_minus_x, hit);
    fe_cmov(t.xy2d, row[j].xy2d, hit);
  }
  // -(x, y) = (-x, y): y+x and y-x trade places and 2dxy changes sign.
  const Precomputed neg = {t.y_minus_x, t.y_plus_x, fe_neg(t.xy2d)};
  fe_cmov(t.y_plus_x, neg.y_plus_x, negative);
  fe_cmov(t.y_minus_x, neg.y_minus_x, negative);
  fe_cmov(t.xy2d, neg.xy2d, negative);
  return t;
}

// scalar * B for a 32-byte little-endian scalar below 2^255 (clamped secret scalars and values mod L are).
// The scalar is written as sum e[i] 16^i with every e[i] in [-8, 8); odd-position digits are summed first, the
// sum multiplied by 16, then even-position digits are added, so only rows of 256^i * B are needed.
Projective fixed_base_mul(const uint8_t* scalar32) {
  int8_t e[64];
  for (int i = 0; i < 32; ++i) {
    e[2 * i] = static_cast<int8_t>(scalar32[i] & 15);
    e[2 * i + 1] = static_cast<int8_t>(scalar32[i] >> 4);
  }
  int8_t carry = 0;
  for (int i = 0; i < 63; ++i) {
    e[i] = static_cast<int8_t>(e[i] + carry);
    carry = static_cast<int8_t>((e[i] + 8) >> 4);
    e[i] = static_cast<int8_t>(e[i] - carry * 16);
  }
  e[63] = static_cast<int8_t>(e[63] + carry);  // at most 8 since the top nibble is at most 7

  const BaseTables& tables = base_tables();
  Extended h = EXTENDED_IDENTITY;
  for (int i = 1; i < 64; i += 2) h = to_extended(point_add<false>(h, select_precomputed(tables.rows[i / 2], e[i])));
  Projective p = to_projective(point_double(to_projective(h)));
  p = to_projective(point_double(p));
  p = to_projective(point_double(p));
  h = to_extended(point_double(p));
  for (int i = 0; i < 64; i += 2) h = to_extended(point_add<false>(h, select_precomputed(tables.rows[i / 2], e[i])));
  secure_wipe(e, sizeof e);
  return to_projective(h);
}

// ---- Double-scalar multiplication for verification, variable time ----

// Signed sliding-window recoding: scalar = sum naf[i] 2^i with every nonzero naf[i] odd, |naf[i]| < 2^(w-1),
// and at least w - 1 zeros after each nonzero digit. Requires: the scalar is below 2^253.
void recode_wnaf(int8_t naf[256], const uint8_t* scalar32, int w) {
  uint64_t k[5];
  for (int i = 0; i < 4; ++i) k[i] = load_le64(scalar32 + 8 * i);
  k[4] = 0;
  const uint64_t window = uint64_t{1} << w;
  for (int i = 0; i < 256; ++i) {
    int digit = 0;
    if (k[0] & 1) {
      digit = static_cast<int>(k[0] & (window - 1));
      if (digit >= static_cast<int>(window / 2)) digit -= static_cast<int>(window);
      // k -= digit, leaving k divisible by 2^w.
      if (digit > 0) {
        uint64_t borrow = static_cast<uint64_t>(digit);
        for (int j = 0; j < 5 && borrow != 0; ++j) {
          const uint64_t before = k[j];
          k[j] -= borrow;
          borrow = k[j] > before ? 1 : 0;
        }
      } else {
        uint64_t add = static_cast<uint64_t>(-digit);
        for (int j = 0; j < 5 && add != 0; ++j) {
          k[j] += add;
          add = k[j] < add ? 1 : 0;
        }
      }
    }
    naf[i] = static_cast<int8_t>(digit);
    for (int j = 0; j < 4; ++j) k[j] = k[j] >> 1 | k[j + 1] << 63;
    k[4] >>= 1;
  }
}

// s * B + k * p, with s and k below 2^253.
Projective double_scalar_mul(const uint8_t* s32, const uint8_t* k32, const Extended& p) {
  constexpr int P_WINDOW = 5;
  int8_t s_naf[256], k_naf[256];
  recode_wnaf(s_naf, s32, VERIFY_B_WINDOW);
  recode_wnaf(k_naf, k32, P_WINDOW);

  Cached p_odd[1 << (P_WINDOW - 2)];  // p, 3p, ..., 15p
  p_odd[0] = to_cached(p);
  const Cached two_p = to_cached(to_extended(point_double(to_projective(p))));
  Extended multiple = p;
  for (int j = 1; j < (1 << (P_WINDOW - 2)); ++j) {
    multiple = to_extended(point_add<false>(multiple, two_p));
    p_odd[j] = to_cached(multiple);
  }
  const Precomputed* b_odd = base_tables().odd;

  int top = 255;
  while (top >= 0 && s_naf[top] == 0 && k_naf[top] == 0) --top;
  Projective r = PROJECTIVE_IDENTITY;
  for (int i = top; i >= 0; --i) {
    Completed c = point_double(r);
    if (k_naf[i] > 0) {
      c = point_add<false>(to_extended(c), p_odd[k_naf[i] / 2]);
    } else if (k_naf[i] < 0) {
      c = point_add<true>(to_extended(c), p_odd[-k_naf[i] / 2]);
    }
    if (s_naf[i] > 0) {
      c = point_add<false>(to_extended(c), b_odd[s_naf[i] / 2]);
    } else if (s_naf[i] < 0) {
      c = point_add<true>(to_extended(c), b_odd[-s_naf[i] / 2]);
    }
    r = to_projective(c);
  }
  return r;
}

// h = SHA-512(seed); the secret scalar is h's first half, clamped; the nonce prefix is its second half.
void expand_seed(uint8_t* h64, const uint8_t* seed32) {
  sha512_detail::Stream s;
  s.update(seed32, 32);
  s.finish(h64);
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
  scalar_reduce64(out32, digest);
  secure_wipe(digest, sizeof digest);
}

}  // namespace

namespace ed25519_detail {

void base_mul_encoded(uint8_t* out32, const uint8_t* scalar32) { point_encode(out32, fixed_base_mul(scalar32)); }

bool verify_point_encoded(uint8_t* out32, const uint8_t* s32, const uint8_t* k32, const uint8_t* pub32) {
  Extended a;
  if (!point_decode(a, pub32)) return false;
  const Extended minus_a = {fe_neg(a.X), a.Y, a.Z, fe_neg(a.T)};
  point_encode(out32, double_scalar_mul(s32, k32, minus_a));
  return true;
}

}  // namespace ed25519_detail

void ed25519_public_key(uint8_t* pub32, const uint8_t* seed32) {
  uint8_t h[64];
  expand_seed(h, seed32);
  point_encode(pub32, fixed_base_mul(h));
  secure_wipe(h, sizeof h);
}

KeyPair::KeyPair(const uint8_t* seed32) {
  std::memcpy(seed.data(), seed32, 32);
  ed25519_public_key(public_key.data(), seed32);
}

KeyPair::~KeyPair() { secure_wipe(seed.data(), seed.size()); }

void ed25519_sign(uint8_t* sig64, const uint8_t* seed32, const uint8_t* pub32, const uint8_t* msg, size_t len) {
  uint8_t h[64];
  expand_seed(h, seed32);
  uint8_t r[32];
  hash_to_scalar(r, nullptr, h + 32, msg, len);
  uint8_t big_r[32];
  point_encode(big_r, fixed_base_mul(r));
  uint8_t k[32];
  hash_to_scalar(k, big_r, pub32, msg, len);
  uint8_t s[32];
  scalar_mul_add(s, k, h, r);
  std::memcpy(sig64, big_r, 32);
  std::memcpy(sig64 + 32, s, 32);
  secure_wipe(h, sizeof h);
  secure_wipe(r, sizeof r);
}

bool ed25519_verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len) {
  const uint8_t* big_r = sig64;
  const uint8_t* s = sig64 + 32;
  if (!scalar_below_l(s)) return false;
  Extended a;
  if (!point_decode(a, pub32)) return false;
  const Extended minus_a = {fe_neg(a.X), a.Y, a.Z, fe_neg(a.T)};
  uint8_t k[32];
  hash_to_scalar(k, big_r, pub32, msg, len);
  uint8_t encoded[32];
  point_encode(encoded, double_scalar_mul(s, k, minus_a));
  return ct_equal(encoded, big_r, 32);
}

void address_from_public_key(uint8_t* addr32, const uint8_t* pub32) { blake2b(addr32, 32, pub32, 32); }
