// The fast Ed25519 against the plain ladder of ed25519_reference.cpp. A disagreement in verification would split
// consensus, so every case compares exact bytes or the exact verdict: random inputs from a fixed seed, then each
// family of awkward points (small order, mixed order, non-canonical encodings, no square root) and scalars.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "crypto/ed25519.h"
#include "crypto/ed25519_batch.h"
#include "crypto/ed25519_internal.h"
#include "crypto/sha512.h"
#include "tests/unit/crypto/ed25519_reference.h"
#include "tests/unit/crypto/vector_file.h"

namespace {

using Bytes32 = std::array<uint8_t, 32>;

const Bytes32 L = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                   0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
const Bytes32 IDENTITY = {1};

std::mt19937_64& rng() {
  static std::mt19937_64 g(0x5eed25519);
  return g;
}

template <typename Container>
void fill_random(Container& c) {
  for (auto& b : c) b = static_cast<uint8_t>(rng()());
}

Bytes32 small_scalar(uint64_t v) {
  Bytes32 s{};
  for (int i = 0; i < 8; ++i) s[i] = static_cast<uint8_t>(v >> (8 * i));
  return s;
}

// value + delta for a small signed delta, modulo 2^256.
Bytes32 offset(Bytes32 v, int delta) {
  for (int step = 0; step < (delta < 0 ? -delta : delta); ++step) {
    for (auto& b : v) {
      if (delta > 0 ? ++b != 0 : b-- != 0) break;
    }
  }
  return v;
}

Bytes32 random_scalar_mod_l() {
  uint8_t wide[64];
  fill_random(wide);
  Bytes32 s;
  ed25519_reference::scalar_reduce64(s.data(), wide);
  return s;
}

Bytes32 mul_point(const Bytes32& scalar, const Bytes32& point) {
  Bytes32 out;
  ed25519_reference::scalar_mul_point(out.data(), scalar.data(), point.data());
  return out;
}

Bytes32 add_points(const Bytes32& p, const Bytes32& q) {
  Bytes32 out;
  EXPECT_TRUE(ed25519_reference::point_add_encoded(out.data(), p.data(), q.data()));
  return out;
}

bool decodes(const Bytes32& p) {
  Bytes32 out;
  return ed25519_reference::point_add_encoded(out.data(), p.data(), IDENTITY.data());
}

Bytes32 base_mul(const Bytes32& scalar) {
  const Bytes32 b = {0x58, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66,
                     0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66, 0x66};
  return mul_point(scalar, b);
}

// The eight points of order dividing 8, as canonical encodings: multiples 0..7 of one point of order 8, found as
// L * P for decodable P until 4 * (L * P) is not the neutral point.
const std::vector<Bytes32>& torsion() {
  static const std::vector<Bytes32> points = [] {
    for (;;) {
      Bytes32 p;
      fill_random(p);
      if (!decodes(p)) continue;
      const Bytes32 t = mul_point(L, p);
      if (mul_point(small_scalar(4), t) == IDENTITY) continue;
      std::vector<Bytes32> out;
      for (uint64_t j = 0; j < 8; ++j) out.push_back(mul_point(small_scalar(j), t));
      return out;
    }
  }();
  return points;
}

// Encodings of small-order points that the lenient decoding accepts although they are not canonical: x = 0 with
// the sign bit set (neutral point, order 2) and y >= p (y = p + 1 is the neutral point, y = p is y = 0, order 4).
std::vector<Bytes32> non_canonical_torsion() {
  Bytes32 p_plus_1, p_plus_0;
  p_plus_1.fill(0xff);
  p_plus_1[0] = 0xee;
  p_plus_1[31] = 0x7f;
  p_plus_0 = p_plus_1;
  p_plus_0[0] = 0xed;
  Bytes32 neutral_signed = IDENTITY, order2_signed = torsion()[4];
  neutral_signed[31] |= 0x80;
  order2_signed[31] |= 0x80;
  std::vector<Bytes32> out = {neutral_signed, order2_signed, p_plus_1, p_plus_0};
  for (Bytes32 e : {p_plus_1, p_plus_0}) {
    e[31] |= 0x80;
    out.push_back(e);
  }
  return out;
}

// Every kind of public key the decoding treats specially, plus ordinary and mixed-order ones.
std::vector<Bytes32> edge_keys() {
  std::vector<Bytes32> keys = torsion();
  for (const Bytes32& k : non_canonical_torsion()) keys.push_back(k);
  // y = p + c for every c that still fits in 255 bits, both sign bits: decodes (if at all) as y = c.
  for (int c = 0; c < 19; ++c) {
    for (uint8_t sign : {0x00, 0x80}) {
      Bytes32 k;
      k.fill(0xff);
      k[0] = static_cast<uint8_t>(0xed + c);
      k[31] = static_cast<uint8_t>(0x7f | sign);
      keys.push_back(k);
    }
  }
  // A = a*B + T for T of order 2, 4 and 8.
  for (int order_index : {4, 2, 6, 1, 3}) keys.push_back(add_points(base_mul(random_scalar_mod_l()), torsion()[order_index]));
  // Random strings: about half have no square root, the others are ordinary points.
  for (int i = 0; i < 8; ++i) {
    Bytes32 k;
    fill_random(k);
    keys.push_back(k);
  }
  return keys;
}

std::vector<Bytes32> edge_scalars() {
  Bytes32 l_minus_1 = offset(L, -1), top = {};
  top[31] = 0x10;  // 2^252
  std::vector<Bytes32> s = {small_scalar(0), small_scalar(1), small_scalar(2), small_scalar(7), small_scalar(8),
                            small_scalar(0xffffffffffffffff), l_minus_1, offset(L, -8), offset(top, -1), top};
  for (int i = 0; i < 3; ++i) s.push_back(random_scalar_mod_l());
  return s;
}

TEST(Ed25519Differential, RandomKeysSignaturesAndTamperedCopiesMatchReference) {
  for (int round = 0; round < 2000; ++round) {
    Bytes32 seed;
    fill_random(seed);
    std::vector<uint8_t> msg(rng()() % 80);
    fill_random(msg);
    Bytes32 pub, ref_pub;
    ed25519_public_key(pub.data(), seed.data());
    ed25519_reference::public_key(ref_pub.data(), seed.data());
    ASSERT_EQ(tohex(pub), tohex(ref_pub)) << "round " << round;
    uint8_t sig[64], ref_sig[64];
    ed25519_sign(sig, seed.data(), pub.data(), msg.data(), msg.size());
    ed25519_reference::sign(ref_sig, seed.data(), pub.data(), msg.data(), msg.size());
    ASSERT_EQ(tohex(sig, 64), tohex(ref_sig, 64)) << "round " << round;
    ASSERT_TRUE(ed25519_verify(sig, pub.data(), msg.data(), msg.size())) << "round " << round;
    // One flipped bit somewhere in signature, key or message.
    const size_t bit = rng()() % (8 * (64 + 32 + msg.size()));
    uint8_t* target = bit < 512 ? sig + bit / 8 : bit < 768 ? pub.data() + (bit - 512) / 8 : msg.data() + (bit - 768) / 8;
    *target ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_EQ(ed25519_verify(sig, pub.data(), msg.data(), msg.size()),
              ed25519_reference::verify(sig, pub.data(), msg.data(), msg.size()))
        << "round " << round << " bit " << bit;
  }
}

// The point verification compares with R, for every edge key against every edge scalar on either side.
TEST(Ed25519Differential, VerificationPointMatchesReferenceOnEdgeKeysAndScalars) {
  const std::vector<Bytes32> scalars = edge_scalars();
  for (const Bytes32& key : edge_keys()) {
    for (size_t i = 0; i < scalars.size(); ++i) {
      for (const auto& [s, k] : {std::pair{scalars[i], random_scalar_mod_l()}, std::pair{random_scalar_mod_l(), scalars[i]},
                                 std::pair{scalars[i], scalars[scalars.size() - 1 - i]}}) {
        Bytes32 fast{}, ref{};
        const bool fast_ok = ed25519_detail::verify_point_encoded(fast.data(), s.data(), k.data(), key.data());
        const bool ref_ok = ed25519_reference::verify_point_encoded(ref.data(), s.data(), k.data(), key.data());
        ASSERT_EQ(fast_ok, ref_ok) << "key " << tohex(key);
        ASSERT_EQ(tohex(fast), tohex(ref)) << "key " << tohex(key) << " s " << tohex(s) << " k " << tohex(k);
      }
    }
  }
}

// Signatures built so that S*B - k*A lands on each small-order point in turn: against small-order and
// mixed-order keys exactly one R in eight holds (the others satisfy only the cofactored equation), and the
// non-canonical encodings of the right point never hold. Both implementations must say so for every R.
TEST(Ed25519Differential, TorsionSignaturesGetTheSameVerdict) {
  struct Key {
    Bytes32 pub, secret;  // pub = secret*B + small-order part
  };
  std::vector<Key> keys;
  for (const Bytes32& t : torsion()) keys.push_back({t, small_scalar(0)});
  for (const Bytes32& t : non_canonical_torsion()) keys.push_back({t, small_scalar(0)});
  for (int order_index : {4, 2, 1}) {
    const Bytes32 a = random_scalar_mod_l();
    keys.push_back({add_points(base_mul(a), torsion()[order_index]), a});
  }
  std::vector<Bytes32> r_candidates;
  int accepted = 0, rejected = 0;
  for (const Key& key : keys) {
    for (int m = 0; m < 3; ++m) {
      const uint8_t msg[2] = {static_cast<uint8_t>(m), 0x5a};
      const Bytes32 r = m == 0 ? small_scalar(0) : random_scalar_mod_l();
      const Bytes32 rb = base_mul(r);
      r_candidates.clear();
      for (const Bytes32& t : torsion()) r_candidates.push_back(add_points(rb, t));
      if (m == 0) {
        for (const Bytes32& t : non_canonical_torsion()) r_candidates.push_back(t);
      }
      for (const Bytes32& big_r : r_candidates) {
        sha512_detail::Stream h;
        h.update(big_r.data(), 32);
        h.update(key.pub.data(), 32);
        h.update(msg, sizeof msg);
        uint8_t digest[64];
        h.finish(digest);
        Bytes32 k, s;
        ed25519_reference::scalar_reduce64(k.data(), digest);
        ed25519_reference::scalar_mul_add(s.data(), k.data(), key.secret.data(), r.data());
        uint8_t sig[64];
        std::copy(big_r.begin(), big_r.end(), sig);
        std::copy(s.begin(), s.end(), sig + 32);
        const bool verdict = ed25519_verify(sig, key.pub.data(), msg, sizeof msg);
        ASSERT_EQ(verdict, ed25519_reference::verify(sig, key.pub.data(), msg, sizeof msg))
            << "key " << tohex(key.pub) << " R " << tohex(big_r);
        (verdict ? accepted : rejected)++;
      }
    }
  }
  EXPECT_GT(accepted, 20);
  EXPECT_GT(rejected, 5 * accepted);
}

// S at and around L: only S < L passes the range check, and the verdict follows the reference either way.
TEST(Ed25519Differential, ScalarsAroundLGetTheSameVerdict) {
  const std::string msg_text = "any message";
  const std::vector<uint8_t> msg(msg_text.begin(), msg_text.end());
  Bytes32 all_ones;
  all_ones.fill(0xff);
  std::vector<Bytes32> values = {offset(L, -1), L, offset(L, 1), all_ones};
  for (int k : {0, 8, 64, 128, 200, 252}) {
    Bytes32 v = L;
    Bytes32 bit{};
    bit[k / 8] = static_cast<uint8_t>(1 << (k % 8));
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
      const unsigned t = v[i] + bit[i] + carry;
      v[i] = static_cast<uint8_t>(t);
      carry = t >> 8;
    }
    values.push_back(v);  // L + 2^k
  }
  for (const Bytes32& s : values) {
    // R = encode((s mod L)*B) makes the signature hold for the neutral key whenever s passes the range check.
    uint8_t wide[64] = {};
    std::copy(s.begin(), s.end(), wide);
    Bytes32 s_mod_l;
    ed25519_reference::scalar_reduce64(s_mod_l.data(), wide);
    const Bytes32 big_r = base_mul(s_mod_l);
    uint8_t sig[64];
    std::copy(big_r.begin(), big_r.end(), sig);
    std::copy(s.begin(), s.end(), sig + 32);
    const bool expected = s == offset(L, -1);
    EXPECT_EQ(ed25519_verify(sig, IDENTITY.data(), msg.data(), msg.size()), expected) << tohex(s);
    EXPECT_EQ(ed25519_reference::verify(sig, IDENTITY.data(), msg.data(), msg.size()), expected) << tohex(s);
  }
}

TEST(Ed25519Differential, FixedBaseMultiplicationMatchesReference) {
  std::vector<Bytes32> scalars = edge_scalars();
  Bytes32 max_clamped;
  max_clamped.fill(0xff);
  max_clamped[31] = 0x7f;  // the largest scalar fixed_base accepts: every signed digit at its extreme
  scalars.push_back(max_clamped);
  Bytes32 eights;
  eights.fill(0x88);  // digits of 8, which recode to -8 with a carry, up to the top nibble's limit of 7
  eights[31] = 0x78;
  scalars.push_back(eights);
  for (int i = 0; i < 200; ++i) {
    Bytes32 s;
    fill_random(s);
    s[31] &= 0x7f;
    scalars.push_back(s);
  }
  for (const Bytes32& s : scalars) {
    Bytes32 fast;
    ed25519_detail::base_mul_encoded(fast.data(), s.data());
    ASSERT_EQ(tohex(fast), tohex(base_mul(s))) << tohex(s);
  }
}

// ---- Eight verifications at once ----

// The eight-lane point against the serial one, lane by lane, for every edge key against every edge scalar: each
// batch puts eight different (key, s, k) triples side by side, keys that do not decode among ones that do.
TEST(Ed25519BatchDifferential, VerificationPointMatchesSerialLaneByLane) {
  if (!ed25519_batch_vectorized()) GTEST_SKIP() << "no 52-bit vector multiply-add on this processor";
  struct Triple {
    Bytes32 key, s, k;
  };
  std::vector<Triple> triples;
  const std::vector<Bytes32> scalars = edge_scalars();
  for (const Bytes32& key : edge_keys()) {
    for (size_t i = 0; i < scalars.size(); ++i) {
      triples.push_back({key, scalars[i], random_scalar_mod_l()});
      triples.push_back({key, random_scalar_mod_l(), scalars[i]});
      triples.push_back({key, scalars[i], scalars[scalars.size() - 1 - i]});
    }
  }
  std::shuffle(triples.begin(), triples.end(), rng());
  for (size_t first = 0; first + 8 <= triples.size(); first += 8) {
    const uint8_t *s[8], *k[8], *pub[8];
    for (size_t lane = 0; lane < 8; ++lane) {
      s[lane] = triples[first + lane].s.data();
      k[lane] = triples[first + lane].k.data();
      pub[lane] = triples[first + lane].key.data();
    }
    uint8_t out[8][32] = {};
    bool ok[8];
    ed25519_detail::verify_points8(out, ok, s, k, pub);
    for (size_t lane = 0; lane < 8; ++lane) {
      Bytes32 serial{};
      const bool serial_ok = ed25519_detail::verify_point_encoded(serial.data(), s[lane], k[lane], pub[lane]);
      ASSERT_EQ(ok[lane], serial_ok) << "key " << tohex(triples[first + lane].key);
      if (serial_ok) {
        ASSERT_EQ(tohex(out[lane], 32), tohex(serial)) << "key " << tohex(triples[first + lane].key) << " s "
                                                       << tohex(triples[first + lane].s) << " k "
                                                       << tohex(triples[first + lane].k);
      }
    }
  }
}

struct SignedMessage {
  std::vector<uint8_t> sig, pub, msg;
};

// Good signatures, each with a chance of one flipped bit, plus S at and above L, keys without a square root, small-
// and mixed-order keys: every batch mixes them.
std::vector<SignedMessage> mixed_signatures(size_t count) {
  std::vector<SignedMessage> out;
  const std::vector<Bytes32> keys = edge_keys();
  for (size_t i = 0; i < count; ++i) {
    Bytes32 seed;
    fill_random(seed);
    SignedMessage m;
    m.msg.resize(i % 5 == 0 ? 32 : rng()() % 80);
    fill_random(m.msg);
    m.pub.resize(32);
    ed25519_public_key(m.pub.data(), seed.data());
    m.sig.resize(64);
    ed25519_sign(m.sig.data(), seed.data(), m.pub.data(), m.msg.data(), m.msg.size());
    switch (rng()() % 6) {
      case 0: {  // one flipped bit in signature, key or message
        const size_t bit = rng()() % (8 * (64 + 32 + std::max<size_t>(m.msg.size(), 1)));
        if (bit < 512) {
          m.sig[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        } else if (bit < 768) {
          m.pub[(bit - 512) / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
        } else if (!m.msg.empty()) {
          m.msg[((bit - 768) / 8) % m.msg.size()] ^= static_cast<uint8_t>(1 << (bit % 8));
        }
        break;
      }
      case 1: {  // an edge key in place of the signer's
        const Bytes32& k = keys[rng()() % keys.size()];
        std::copy(k.begin(), k.end(), m.pub.begin());
        break;
      }
      case 2: {  // S + L: the same point, out of range
        const Bytes32 s_plus_l = [&] {
          Bytes32 v;
          unsigned carry = 0;
          for (int b = 0; b < 32; ++b) {
            const unsigned t = m.sig[32 + b] + L[b] + carry;
            v[b] = static_cast<uint8_t>(t);
            carry = t >> 8;
          }
          return v;
        }();
        std::copy(s_plus_l.begin(), s_plus_l.end(), m.sig.begin() + 32);
        break;
      }
      default:
        break;  // stays good
    }
    out.push_back(std::move(m));
  }
  return out;
}

// The vector path must give ed25519_verify's verdict for every lane of every batch; the batch entry point must do the
// same for counts that leave a remainder below eight.
TEST(Ed25519BatchDifferential, MixedBatchesGetTheSerialVerdictInEveryLane) {
  const std::vector<SignedMessage> sigs = mixed_signatures(403);
  std::vector<Ed25519Check> checks;
  std::vector<uint8_t> expected;
  for (const SignedMessage& m : sigs) {
    checks.push_back({m.sig.data(), m.pub.data(), m.msg.data(), m.msg.size()});
    expected.push_back(ed25519_verify(m.sig.data(), m.pub.data(), m.msg.data(), m.msg.size()) ? 1 : 0);
  }
  size_t good = 0;
  for (uint8_t e : expected) good += e;
  EXPECT_GT(good, sigs.size() / 3);
  EXPECT_LT(good, sigs.size() * 3 / 4);
  if (ed25519_batch_vectorized()) {
    for (size_t first = 0; first + 8 <= checks.size(); first += 8) {
      uint8_t ok[8];
      ed25519_detail::verify8(checks.data() + first, ok);
      for (size_t lane = 0; lane < 8; ++lane) ASSERT_EQ(ok[lane], expected[first + lane]) << "signature " << first + lane;
    }
  }
  for (size_t count : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{13}, checks.size()}) {
    std::vector<uint8_t> ok(count, 2);
    ed25519_verify_batch(checks.data(), count, ok.data());
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(ok[i], expected[i]) << "count " << count << " signature " << i;
  }
}

// Signatures whose S*B - k*A is a small-order point, eight different keys and R candidates to a batch: the lanes
// that hold are exactly the serial ones.
TEST(Ed25519BatchDifferential, TorsionSignaturesInLanesGetTheSerialVerdict) {
  if (!ed25519_batch_vectorized()) GTEST_SKIP() << "no 52-bit vector multiply-add on this processor";
  std::vector<SignedMessage> sigs;
  std::vector<Bytes32> keys = torsion();
  for (const Bytes32& t : non_canonical_torsion()) keys.push_back(t);
  for (const Bytes32& key : keys) {
    const uint8_t msg[2] = {0x17, 0x5a};
    for (const Bytes32& big_r : torsion()) {
      sha512_detail::Stream h;
      h.update(big_r.data(), 32);
      h.update(key.data(), 32);
      h.update(msg, sizeof msg);
      uint8_t digest[64];
      h.finish(digest);
      SignedMessage m;
      m.sig.assign(big_r.begin(), big_r.end());
      m.sig.resize(64, 0);  // S = 0: the point is -k*A, of small order
      m.pub.assign(key.begin(), key.end());
      m.msg.assign(msg, msg + sizeof msg);
      sigs.push_back(std::move(m));
    }
  }
  std::shuffle(sigs.begin(), sigs.end(), rng());
  int held = 0;
  for (size_t first = 0; first + 8 <= sigs.size(); first += 8) {
    Ed25519Check checks[8];
    for (size_t lane = 0; lane < 8; ++lane) {
      const SignedMessage& m = sigs[first + lane];
      checks[lane] = {m.sig.data(), m.pub.data(), m.msg.data(), m.msg.size()};
    }
    uint8_t ok[8];
    ed25519_detail::verify8(checks, ok);
    for (size_t lane = 0; lane < 8; ++lane) {
      const SignedMessage& m = sigs[first + lane];
      ASSERT_EQ(ok[lane] == 1, ed25519_verify(m.sig.data(), m.pub.data(), m.msg.data(), m.msg.size()))
          << "key " << tohex(m.pub.data(), 32) << " R " << tohex(m.sig.data(), 32);
      held += ok[lane];
    }
  }
  EXPECT_GT(held, 5);
}

// 64-byte products of L with a multiplier, for reduction inputs that sit exactly on and next to multiples of L.
std::array<uint8_t, 64> times_l(const Bytes32& m) {
  std::array<uint32_t, 64> acc{};
  for (int i = 0; i < 32; ++i)
    for (int j = 0; j < 32; ++j) acc[i + j] += static_cast<uint32_t>(m[i]) * L[j];
  std::array<uint8_t, 64> out{};
  uint32_t carry = 0;
  for (int i = 0; i < 64; ++i) {
    const uint32_t t = acc[i] + carry;
    out[i] = static_cast<uint8_t>(t);
    carry = t >> 8;
  }
  return out;
}

TEST(Ed25519Scalar, ReductionAndMulAddMatchReference) {
  std::vector<std::array<uint8_t, 64>> inputs;
  Bytes32 all_ones;
  all_ones.fill(0xff);
  for (const Bytes32& m : {small_scalar(0), small_scalar(1), small_scalar(2), small_scalar(3), all_ones,
                           offset(all_ones, -1), random_scalar_mod_l()}) {
    const std::array<uint8_t, 64> base = times_l(m);
    for (int delta : {-2, -1, 0, 1, 2}) {
      std::array<uint8_t, 64> v = base;
      for (int step = 0; step < (delta < 0 ? -delta : delta); ++step)
        for (auto& b : v)
          if (delta > 0 ? ++b != 0 : b-- != 0) break;
      inputs.push_back(v);
    }
  }
  std::array<uint8_t, 64> top{};
  top.fill(0xff);
  inputs.push_back(top);
  for (int i = 0; i < 1000; ++i) {
    std::array<uint8_t, 64> v;
    fill_random(v);
    inputs.push_back(v);
  }
  for (const auto& in : inputs) {
    Bytes32 fast, ref;
    ed25519_detail::scalar_reduce64(fast.data(), in.data());
    ed25519_reference::scalar_reduce64(ref.data(), in.data());
    ASSERT_EQ(tohex(fast), tohex(ref)) << tohex(in);
  }
  std::vector<Bytes32> operands = {small_scalar(0), small_scalar(1), offset(L, -1), L, all_ones};
  for (int i = 0; i < 5; ++i) {
    Bytes32 v;
    fill_random(v);
    operands.push_back(v);
  }
  for (const Bytes32& k : operands)
    for (const Bytes32& a : operands)
      for (const Bytes32& r : operands) {
        Bytes32 fast, ref;
        ed25519_detail::scalar_mul_add(fast.data(), k.data(), a.data(), r.data());
        ed25519_reference::scalar_mul_add(ref.data(), k.data(), a.data(), r.data());
        ASSERT_EQ(tohex(fast), tohex(ref)) << tohex(k) << " " << tohex(a) << " " << tohex(r);
      }
}

}  // namespace
