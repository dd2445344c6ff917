// Many Ed25519 verifications at once, each with exactly ed25519_verify's verdict (the consensus rule: S < L,
// lenient key decoding, canonical encoding of S*B - k*A equal to R). Where the processor has 52-bit vector
// multiply-add on 512-bit registers (checked at run time), signatures are verified eight at a time, one in each
// vector lane; elsewhere, and for a remainder below eight, one at a time with ed25519_verify. Nothing here fails:
// an invalid signature is a false verdict.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t ED25519_BATCH_LANES = 8;

// One verification: the arguments of ed25519_verify.
struct Ed25519Check {
  const uint8_t* sig64;
  const uint8_t* pub32;
  const uint8_t* msg;
  size_t len;
};

// ok[i] = ed25519_verify(checks[i]) ? 1 : 0 for every i < count. Thread-safe; keeps no state.
void ed25519_verify_batch(const Ed25519Check* checks, size_t count, uint8_t* ok);

// Whether this processor runs the eight-lane code (AVX-512 F, VL and IFMA).
[[nodiscard]] bool ed25519_batch_vectorized();

namespace ed25519_detail {

// The eight-lane code itself, for tests that hold it against the serial code. Requires: ed25519_batch_vectorized().
void verify8(const Ed25519Check* checks, uint8_t* ok);

// verify_point_encoded for eight lanes: ok[i] and out[i] as verify_point_encoded(out[i], s[i], k[i], pub[i]) gives
// them (out[i] is left as it was where ok[i] is false). Requires: ed25519_batch_vectorized(), and every s[i] and
// k[i] below 2^253.
void verify_points8(uint8_t (*out)[32], bool* ok, const uint8_t* const* s, const uint8_t* const* k,
                    const uint8_t* const* pub);

// Benchmark hook: while on, ed25519_verify_batch verifies one at a time, as on a processor without the vector
// instructions, so both can be timed in one run.
void force_serial(bool on);

}  // namespace ed25519_detail
