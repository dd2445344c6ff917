#include "crypto/ed25519_batch.h"

// The compiler's own shift intrinsics start from a deliberately undefined vector, which its -Wuninitialized then
// reports at every use.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <atomic>
#include <cstring>

#include "crypto/ed25519.h"
#include "crypto/ed25519_field.h"
#include "crypto/ed25519_internal.h"
#include "crypto/sha512.h"

// Eight verifications side by side, lane i of every vector belonging to signature i. The arithmetic is the serial
// code's, field element by field element: the same radix 2^51, the same point formulas (complete on this curve, so
// no lane ever needs a case of its own), and the same final encoding, so each lane computes the same point and
// the verdict cannot differ. What changes is the order of work: both scalars are read in fixed signed radix-16
// digits instead of sliding windows, since eight lanes' windows would rarely line up, and a lane's table entry is
// picked with masked moves.
//
// Only the functions marked KALTO_IFMA use the vector instructions; they run only after the processor was seen to
// have them, so the library still runs on processors without.

using namespace ed25519_detail;

#define KALTO_IFMA __attribute__((target("avx512f,avx512vl,avx512ifma")))
#define KALTO_IFMA_INLINE __attribute__((target("avx512f,avx512vl,avx512ifma"), always_inline)) inline

namespace {

// ---- Field elements, eight at a time ----
//
// Every stored element keeps its limbs below 2^52, the width the multiply-add reads (it ignores higher bits):
// products come out below 2^51 + 2^16, and sums and differences are carried once before they are stored.

struct F8 {
  __m512i v[5];
};

KALTO_IFMA_INLINE __m512i splat(uint64_t x) { return _mm512_set1_epi64(static_cast<long long>(x)); }

KALTO_IFMA_INLINE F8 f_const(const Fe& a) { return {{splat(a.v[0]), splat(a.v[1]), splat(a.v[2]), splat(a.v[3]), splat(a.v[4])}}; }

// One carry from every limb to the next at once, the top one folded back times 19: limbs below 2^62 come out
// below 2^52.
KALTO_IFMA_INLINE F8 f_carry(const __m512i r[5]) {
  const __m512i mask = splat(MASK51);
  __m512i c[5];
  for (int i = 0; i < 5; ++i) c[i] = _mm512_srli_epi64(r[i], 51);
  const __m512i c19 = _mm512_add_epi64(_mm512_add_epi64(_mm512_slli_epi64(c[4], 4), _mm512_slli_epi64(c[4], 1)), c[4]);
  F8 out;
  out.v[0] = _mm512_add_epi64(_mm512_and_si512(r[0], mask), c19);
  for (int i = 1; i < 5; ++i) out.v[i] = _mm512_add_epi64(_mm512_and_si512(r[i], mask), c[i - 1]);
  return out;
}

KALTO_IFMA_INLINE F8 f_add(const F8& a, const F8& b) {
  __m512i r[5];
  for (int i = 0; i < 5; ++i) r[i] = _mm512_add_epi64(a.v[i], b.v[i]);
  return f_carry(r);
}

// a + 4p - b: b's limbs are below 2^52, 4p's above, so no lane goes negative.
KALTO_IFMA_INLINE F8 f_sub(const F8& a, const F8& b) {
  const __m512i four_p0 = splat(0x1FFFFFFFFFFFB4), four_p = splat(0x1FFFFFFFFFFFFC);
  __m512i r[5];
  r[0] = _mm512_sub_epi64(_mm512_add_epi64(a.v[0], four_p0), b.v[0]);
  for (int i = 1; i < 5; ++i) r[i] = _mm512_sub_epi64(_mm512_add_epi64(a.v[i], four_p), b.v[i]);
  return f_carry(r);
}

KALTO_IFMA_INLINE F8 f_neg(const F8& a) {
  const F8 zero = {{_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(),
                    _mm512_setzero_si512()}};
  return f_sub(zero, a);
}

KALTO_IFMA_INLINE __m512i times19(__m512i x) {
  return _mm512_add_epi64(_mm512_add_epi64(_mm512_slli_epi64(x, 4), _mm512_slli_epi64(x, 1)), x);
}

// lo[k] and hi[k] hold the low and high 52 bits of the limb products of weight k; the high half of a product of
// weight k has weight 2^52 = 2 * 2^51, one limb up and doubled. 2^255 = 19 folds limbs 5 to 9 onto 0 to 4.
KALTO_IFMA_INLINE F8 f_reduce_products(const __m512i lo[9], const __m512i hi[10]) {
  __m512i z[10];
  z[0] = lo[0];
  for (int k = 1; k < 9; ++k) z[k] = _mm512_add_epi64(lo[k], _mm512_add_epi64(hi[k], hi[k]));
  z[9] = _mm512_add_epi64(hi[9], hi[9]);
  __m512i r[5];
  for (int k = 0; k < 5; ++k) r[k] = _mm512_add_epi64(z[k], times19(z[k + 5]));
  return f_carry(r);
}

KALTO_IFMA_INLINE F8 f_mul(const F8& a, const F8& b) {
  __m512i lo[9], hi[10];
  for (int k = 0; k < 9; ++k) lo[k] = _mm512_setzero_si512();
  for (int k = 0; k < 10; ++k) hi[k] = _mm512_setzero_si512();
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      lo[i + j] = _mm512_madd52lo_epu64(lo[i + j], a.v[i], b.v[j]);
      hi[i + j + 1] = _mm512_madd52hi_epu64(hi[i + j + 1], a.v[i], b.v[j]);
    }
  }
  return f_reduce_products(lo, hi);
}

// The ten cross products once each, doubled afterwards (a doubled limb could exceed the 52 bits read).
KALTO_IFMA_INLINE F8 f_sq(const F8& a) {
  __m512i lo[9], hi[10], xlo[9], xhi[10];
  for (int k = 0; k < 9; ++k) lo[k] = xlo[k] = _mm512_setzero_si512();
  for (int k = 0; k < 10; ++k) hi[k] = xhi[k] = _mm512_setzero_si512();
  for (int i = 0; i < 5; ++i) {
    lo[2 * i] = _mm512_madd52lo_epu64(lo[2 * i], a.v[i], a.v[i]);
    hi[2 * i + 1] = _mm512_madd52hi_epu64(hi[2 * i + 1], a.v[i], a.v[i]);
    for (int j = i + 1; j < 5; ++j) {
      xlo[i + j] = _mm512_madd52lo_epu64(xlo[i + j], a.v[i], a.v[j]);
      xhi[i + j + 1] = _mm512_madd52hi_epu64(xhi[i + j + 1], a.v[i], a.v[j]);
    }
  }
  for (int k = 0; k < 9; ++k) lo[k] = _mm512_add_epi64(lo[k], _mm512_add_epi64(xlo[k], xlo[k]));
  for (int k = 0; k < 10; ++k) hi[k] = _mm512_add_epi64(hi[k], _mm512_add_epi64(xhi[k], xhi[k]));
  return f_reduce_products(lo, hi);
}

KALTO_IFMA F8 f_sq_n(F8 a, int n) {
  for (int i = 0; i < n; ++i) a = f_sq(a);
  return a;
}

// The exponentiation chains of ed25519_field.h, step for step.
KALTO_IFMA F8 f_pow_2_250_minus_1(const F8& z, F8* z11_out) {
  const F8 z2 = f_sq(z);
  const F8 z9 = f_mul(f_sq_n(z2, 2), z);
  const F8 z11 = f_mul(z9, z2);
  const F8 z_5_0 = f_mul(f_sq(z11), z9);
  const F8 z_10_0 = f_mul(f_sq_n(z_5_0, 5), z_5_0);
  const F8 z_20_0 = f_mul(f_sq_n(z_10_0, 10), z_10_0);
  const F8 z_40_0 = f_mul(f_sq_n(z_20_0, 20), z_20_0);
  const F8 z_50_0 = f_mul(f_sq_n(z_40_0, 10), z_10_0);
  const F8 z_100_0 = f_mul(f_sq_n(z_50_0, 50), z_50_0);
  const F8 z_200_0 = f_mul(f_sq_n(z_100_0, 100), z_100_0);
  if (z11_out != nullptr) *z11_out = z11;
  return f_mul(f_sq_n(z_200_0, 50), z_50_0);
}

KALTO_IFMA F8 f_invert(const F8& z) {
  F8 z11;
  const F8 t = f_pow_2_250_minus_1(z, &z11);
  return f_mul(f_sq_n(t, 5), z11);
}

KALTO_IFMA F8 f_pow_p58(const F8& z) { return f_mul(f_sq_n(f_pow_2_250_minus_1(z, nullptr), 2), z); }

KALTO_IFMA void f_to_lanes(Fe out[8], const F8& a) {
  alignas(64) uint64_t limbs[5][8];
  for (int i = 0; i < 5; ++i) _mm512_store_si512(limbs[i], a.v[i]);
  for (int lane = 0; lane < 8; ++lane) {
    for (int i = 0; i < 5; ++i) out[lane].v[i] = limbs[i][lane];
  }
}

KALTO_IFMA F8 f_from_lanes(const Fe in[8]) {
  alignas(64) uint64_t limbs[5][8];
  for (int lane = 0; lane < 8; ++lane) {
    for (int i = 0; i < 5; ++i) limbs[i][lane] = in[lane].v[i];
  }
  F8 r;
  for (int i = 0; i < 5; ++i) r.v[i] = _mm512_load_si512(limbs[i]);
  return r;
}

// Canonical bytes of every lane.
KALTO_IFMA void f_to_bytes(uint8_t out[8][32], const F8& a) {
  Fe lanes[8];
  f_to_lanes(lanes, a);
  for (int lane = 0; lane < 8; ++lane) fe_to_bytes(out[lane], lanes[lane]);
}

// Bit l set when lane l is zero modulo p.
KALTO_IFMA unsigned f_zero_lanes(const F8& a) {
  uint8_t bytes[8][32];
  f_to_bytes(bytes, a);
  static const uint8_t zero[32] = {};
  unsigned mask = 0;
  for (int lane = 0; lane < 8; ++lane) mask |= (std::memcmp(bytes[lane], zero, 32) == 0 ? 1u : 0u) << lane;
  return mask;
}

KALTO_IFMA_INLINE F8 f_select(const F8& unchanged, const F8& chosen, __mmask8 take) {
  F8 r;
  for (int i = 0; i < 5; ++i) r.v[i] = _mm512_mask_mov_epi64(unchanged.v[i], take, chosen.v[i]);
  return r;
}

// ---- Points, eight at a time: the serial code's forms and formulas ----

struct Extended8 {
  F8 X, Y, Z, T;
};
struct Projective8 {
  F8 X, Y, Z;
};
struct Completed8 {
  F8 E, F, G, H;
};
struct Cached8 {
  F8 y_plus_x, y_minus_x, z2, t2d;
};
struct Precomputed8 {
  F8 y_plus_x, y_minus_x, xy2d;
};

KALTO_IFMA_INLINE Extended8 to_extended(const Completed8& c) {
  return {f_mul(c.E, c.F), f_mul(c.G, c.H), f_mul(c.F, c.G), f_mul(c.E, c.H)};
}

KALTO_IFMA_INLINE Projective8 to_projective(const Completed8& c) {
  return {f_mul(c.E, c.F), f_mul(c.G, c.H), f_mul(c.F, c.G)};
}

KALTO_IFMA_INLINE Cached8 to_cached(const Extended8& p) {
  return {f_add(p.Y, p.X), f_sub(p.Y, p.X), f_add(p.Z, p.Z), f_mul(p.T, f_const(FE_2D))};
}

KALTO_IFMA_INLINE Completed8 point_double(const Projective8& p) {
  const F8 xx = f_sq(p.X);
  const F8 yy = f_sq(p.Y);
  const F8 zz = f_sq(p.Z);
  const F8 c = f_add(zz, zz);
  const F8 h = f_add(xx, yy);
  const F8 e = f_sub(h, f_sq(f_add(p.X, p.Y)));
  const F8 g = f_sub(xx, yy);
  return {e, f_add(c, g), g, h};
}

KALTO_IFMA_INLINE Completed8 point_add(const Extended8& p, const Cached8& q) {
  const F8 a = f_mul(f_sub(p.Y, p.X), q.y_minus_x);
  const F8 b = f_mul(f_add(p.Y, p.X), q.y_plus_x);
  const F8 c = f_mul(p.T, q.t2d);
  const F8 d = f_mul(p.Z, q.z2);
  return {f_sub(b, a), f_sub(d, c), f_add(d, c), f_add(b, a)};
}

KALTO_IFMA_INLINE Completed8 point_add(const Extended8& p, const Precomputed8& q) {
  const F8 a = f_mul(f_sub(p.Y, p.X), q.y_minus_x);
  const F8 b = f_mul(f_add(p.Y, p.X), q.y_plus_x);
  const F8 c = f_mul(p.T, q.xy2d);
  const F8 d = f_add(p.Z, p.Z);
  return {f_sub(b, a), f_sub(d, c), f_add(d, c), f_add(b, a)};
}

// Lenient decoding as point_decode does it; bit l of the result is set when lane l decoded. A lane that did not
// decode holds some value that the caller ignores.
KALTO_IFMA unsigned point_decode8(Extended8& out, const uint8_t* const* s) {
  Fe ys[8];
  for (int lane = 0; lane < 8; ++lane) ys[lane] = fe_from_bytes(s[lane]);
  const F8 one = f_const(FE_ONE);
  const F8 y = f_from_lanes(ys);
  const F8 yy = f_sq(y);
  const F8 u = f_sub(yy, one);
  const F8 v = f_add(f_mul(f_const(FE_D), yy), one);
  const F8 v3 = f_mul(f_sq(v), v);
  const F8 v7 = f_mul(f_sq(v3), v);
  F8 x = f_mul(f_mul(u, v3), f_pow_p58(f_mul(u, v7)));
  const F8 vxx = f_mul(v, f_sq(x));
  const unsigned root = f_zero_lanes(f_sub(vxx, u));
  const unsigned root_of_minus = f_zero_lanes(f_add(vxx, u));
  const unsigned decoded = root | root_of_minus;
  x = f_select(x, f_mul(x, f_const(FE_SQRTM1)), static_cast<__mmask8>(~root & 0xFF));
  uint8_t xb[8][32];
  f_to_bytes(xb, x);
  unsigned flip = 0;
  for (int lane = 0; lane < 8; ++lane) flip |= static_cast<unsigned>((xb[lane][0] & 1) != (s[lane][31] >> 7)) << lane;
  x = f_select(x, f_neg(x), static_cast<__mmask8>(flip));
  out = {x, y, one, f_mul(x, y)};
  return decoded;
}

// ---- Digits and tables ----

// scalar = sum e[i] 16^i with every e[i] in [-8, 8], as fixed_base_mul recodes. Requires: scalar below 2^253.
void recode_radix16(int8_t e[64], const uint8_t* scalar32) {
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
  e[63] = static_cast<int8_t>(e[63] + carry);
}

// 0 to 8 times B in the precomputed form, built once with the serial code's arithmetic.
struct BaseMultiples {
  Fe y_plus_x[9], y_minus_x[9], xy2d[9];
};

KALTO_IFMA BaseMultiples build_base_multiples() {
  static const uint8_t encoded_b[32] = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                                        0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  const uint8_t* every_lane[8];
  for (const uint8_t*& e : every_lane) e = encoded_b;
  Extended8 b;
  point_decode8(b, every_lane);
  const Cached8 step = to_cached(b);
  const F8 one = f_const(FE_ONE), zero = f_const(FE_ZERO);
  Extended8 multiple = {zero, one, one, zero};
  BaseMultiples t;
  for (int j = 0; j <= 8; ++j) {
    const F8 zinv = f_invert(multiple.Z);
    const F8 x = f_mul(multiple.X, zinv), y = f_mul(multiple.Y, zinv);
    Fe lanes[8];
    f_to_lanes(lanes, f_add(y, x));
    t.y_plus_x[j] = lanes[0];
    f_to_lanes(lanes, f_sub(y, x));
    t.y_minus_x[j] = lanes[0];
    f_to_lanes(lanes, f_mul(f_mul(x, y), f_const(FE_2D)));
    t.xy2d[j] = lanes[0];
    multiple = to_extended(point_add(multiple, step));
  }
  return t;
}

const BaseMultiples& base_multiples() {
  static const BaseMultiples table = build_base_multiples();
  return table;
}

// Lanes with digit +-j take entry j; negative digits then take the negated point: y+x and y-x trade places and the
// t term changes sign.
KALTO_IFMA_INLINE Cached8 select_cached(const Cached8 table[9], __m512i digits) {
  const __m512i magnitude = _mm512_abs_epi64(digits);
  const __mmask8 negative = _mm512_cmplt_epi64_mask(digits, _mm512_setzero_si512());
  Cached8 r = table[0];
  for (int j = 1; j <= 8; ++j) {
    const __mmask8 hit = _mm512_cmpeq_epi64_mask(magnitude, splat(static_cast<uint64_t>(j)));
    r.y_plus_x = f_select(r.y_plus_x, table[j].y_plus_x, hit);
    r.y_minus_x = f_select(r.y_minus_x, table[j].y_minus_x, hit);
    r.z2 = f_select(r.z2, table[j].z2, hit);
    r.t2d = f_select(r.t2d, table[j].t2d, hit);
  }
  const F8 ypx = f_select(r.y_plus_x, r.y_minus_x, negative);
  const F8 ymx = f_select(r.y_minus_x, r.y_plus_x, negative);
  return {ypx, ymx, r.z2, f_select(r.t2d, f_neg(r.t2d), negative)};
}

KALTO_IFMA_INLINE Precomputed8 select_base(const BaseMultiples& table, __m512i digits) {
  const __m512i magnitude = _mm512_abs_epi64(digits);
  const __mmask8 negative = _mm512_cmplt_epi64_mask(digits, _mm512_setzero_si512());
  Precomputed8 r = {f_const(table.y_plus_x[0]), f_const(table.y_minus_x[0]), f_const(table.xy2d[0])};
  for (int j = 1; j <= 8; ++j) {
    const __mmask8 hit = _mm512_cmpeq_epi64_mask(magnitude, splat(static_cast<uint64_t>(j)));
    for (int i = 0; i < 5; ++i) {
      r.y_plus_x.v[i] = _mm512_mask_mov_epi64(r.y_plus_x.v[i], hit, splat(table.y_plus_x[j].v[i]));
      r.y_minus_x.v[i] = _mm512_mask_mov_epi64(r.y_minus_x.v[i], hit, splat(table.y_minus_x[j].v[i]));
      r.xy2d.v[i] = _mm512_mask_mov_epi64(r.xy2d.v[i], hit, splat(table.xy2d[j].v[i]));
    }
  }
  const F8 ypx = f_select(r.y_plus_x, r.y_minus_x, negative);
  const F8 ymx = f_select(r.y_minus_x, r.y_plus_x, negative);
  return {ypx, ymx, f_select(r.xy2d, f_neg(r.xy2d), negative)};
}

// s*B + k*p lane by lane, four doublings per digit.
KALTO_IFMA Projective8 double_scalar_mul8(const int8_t (*s_digits)[64], const int8_t (*k_digits)[64],
                                          const Extended8& p) {
  Cached8 table[9];
  const F8 one = f_const(FE_ONE), zero = f_const(FE_ZERO);
  table[0] = {one, one, f_add(one, one), zero};
  table[1] = to_cached(p);
  Extended8 multiple = p;
  for (int j = 2; j <= 8; ++j) {
    multiple = to_extended(point_add(multiple, table[1]));
    table[j] = to_cached(multiple);
  }
  const BaseMultiples& base = base_multiples();

  alignas(64) int64_t sd[64][8], kd[64][8];
  for (int lane = 0; lane < 8; ++lane) {
    for (int i = 0; i < 64; ++i) {
      sd[i][lane] = s_digits[lane][i];
      kd[i][lane] = k_digits[lane][i];
    }
  }

  Extended8 r = {zero, one, one, zero};
  Projective8 q = {zero, one, one};
  for (int i = 63; i >= 0; --i) {
    if (i != 63) {
      for (int d = 0; d < 3; ++d) q = to_projective(point_double(q));
      r = to_extended(point_double(q));
    }
    r = to_extended(point_add(r, select_cached(table, _mm512_load_si512(kd[i]))));
    // Doublings come next, and they need no T.
    q = to_projective(point_add(r, select_base(base, _mm512_load_si512(sd[i]))));
  }
  return q;
}

KALTO_IFMA void point_encode8(uint8_t out[8][32], const Projective8& p) {
  const F8 zinv = f_invert(p.Z);
  const F8 x = f_mul(p.X, zinv);
  const F8 y = f_mul(p.Y, zinv);
  uint8_t xb[8][32];
  f_to_bytes(xb, x);
  f_to_bytes(out, y);
  for (int lane = 0; lane < 8; ++lane) out[lane][31] |= static_cast<uint8_t>((xb[lane][0] & 1) << 7);
}

std::atomic<bool> serial_forced{false};

bool detect_vector_support() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512ifma");
}

}  // namespace

bool ed25519_batch_vectorized() {
  static const bool available = detect_vector_support();
  return available;
}

namespace ed25519_detail {

KALTO_IFMA void verify_points8(uint8_t (*out)[32], bool* ok, const uint8_t* const* s, const uint8_t* const* k,
                               const uint8_t* const* pub) {
  Extended8 a;
  const unsigned decoded = point_decode8(a, pub);
  const Extended8 minus_a = {f_neg(a.X), a.Y, a.Z, f_neg(a.T)};
  int8_t s_digits[8][64], k_digits[8][64];
  for (int lane = 0; lane < 8; ++lane) {
    recode_radix16(s_digits[lane], s[lane]);
    recode_radix16(k_digits[lane], k[lane]);
  }
  uint8_t encoded[8][32];
  point_encode8(encoded, double_scalar_mul8(s_digits, k_digits, minus_a));
  for (int lane = 0; lane < 8; ++lane) {
    ok[lane] = (decoded >> lane) & 1;
    if (ok[lane]) std::memcpy(out[lane], encoded[lane], 32);
  }
}

void verify8(const Ed25519Check* checks, uint8_t* ok) {
  static const uint8_t zero[32] = {};
  uint8_t k[8][32];
  const uint8_t* s[8];
  const uint8_t* kp[8];
  const uint8_t* pub[8];
  bool in_range[8];
  for (int lane = 0; lane < 8; ++lane) {
    const Ed25519Check& c = checks[lane];
    in_range[lane] = scalar_below_l(c.sig64 + 32);
    // A lane whose S is out of range is already decided; zero scalars keep its digits in range meanwhile.
    s[lane] = in_range[lane] ? c.sig64 + 32 : zero;
    sha512_detail::Stream h;
    h.update(c.sig64, 32);
    h.update(c.pub32, 32);
    h.update(c.msg, c.len);
    uint8_t digest[64];
    h.finish(digest);
    scalar_reduce64(k[lane], digest);
    kp[lane] = k[lane];
    pub[lane] = c.pub32;
  }
  uint8_t point[8][32];
  bool decoded[8];
  verify_points8(point, decoded, s, kp, pub);
  for (int lane = 0; lane < 8; ++lane) {
    ok[lane] = in_range[lane] && decoded[lane] && std::memcmp(point[lane], checks[lane].sig64, 32) == 0 ? 1 : 0;
  }
}

void force_serial(bool on) { serial_forced.store(on, std::memory_order_relaxed); }

}  // namespace ed25519_detail

void ed25519_verify_batch(const Ed25519Check* checks, size_t count, uint8_t* ok) {
  size_t i = 0;
  if (ed25519_batch_vectorized() && !serial_forced.load(std::memory_order_relaxed)) {
    for (; i + ED25519_BATCH_LANES <= count; i += ED25519_BATCH_LANES) ed25519_detail::verify8(checks + i, ok + i);
  }
  for (; i < count; ++i) {
    const Ed25519Check& c = checks[i];
    ok[i] = ed25519_verify(c.sig64, c.pub32, c.msg, c.len) ? 1 : 0;
  }
}
