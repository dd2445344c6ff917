// The pieces under crypto/ed25519.cpp, named here so tests can hold each against the plain implementation:
// scalars modulo the group order L = 2^252 + 27742317777372353535851937790883648493 and the two scalar
// multiplications. Nothing here can fail.
#pragma once

#include <cstdint>

namespace ed25519_detail {

// The scalar functions do the same work and touch the same memory whatever the values, since the scalars of
// signing are secret.

// out = in mod L for a 512-bit little-endian number (a SHA-512 digest).
void scalar_reduce64(uint8_t* out32, const uint8_t* in64);

// out = (k * a + r) mod L for any 256-bit little-endian k, a and r.
void scalar_mul_add(uint8_t* out32, const uint8_t* k32, const uint8_t* a32, const uint8_t* r32);

// True when the 256-bit little-endian s is below L. Variable time: only ever asked of public signatures.
[[nodiscard]] bool scalar_below_l(const uint8_t* s32);

// out = encode(scalar * B) for a scalar below 2^255. Constant time.
void base_mul_encoded(uint8_t* out32, const uint8_t* scalar32);

// out = encode(s * B - k * A) for s and k below 2^253 and A decoded leniently from pub32, the point that
// verification compares with R; false when pub32 does not decode. Variable time.
[[nodiscard]] bool verify_point_encoded(uint8_t* out32, const uint8_t* s32, const uint8_t* k32, const uint8_t* pub32);

}  // namespace ed25519_detail
