// The straightforward Ed25519 the fast code replaced, kept as a yardstick for differential tests. Same contracts
// as crypto/ed25519.h; none of it is constant-time-reviewed or meant for use outside tests.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ed25519_reference {

void public_key(uint8_t* pub32, const uint8_t* seed32);
void sign(uint8_t* sig64, const uint8_t* seed32, const uint8_t* pub32, const uint8_t* msg, size_t len);
bool verify(const uint8_t* sig64, const uint8_t* pub32, const uint8_t* msg, size_t len);

// A 512-bit little-endian number reduced modulo L.
void scalar_reduce64(uint8_t* out32, const uint8_t* in64);
// (k * a + r) mod L for 256-bit k, a, r.
void scalar_mul_add(uint8_t* out32, const uint8_t* k32, const uint8_t* a32, const uint8_t* r32);
// encode(scalar * P) for the leniently decoded P; an undecodable P counts as the neutral point.
void scalar_mul_point(uint8_t* out32, const uint8_t* scalar32, const uint8_t* point32);
// encode(P + Q); false when either does not decode.
bool point_add_encoded(uint8_t* out32, const uint8_t* p32, const uint8_t* q32);

// encode(s * B - k * A) for A decoded from pub32; false when it does not decode.
bool verify_point_encoded(uint8_t* out32, const uint8_t* s32, const uint8_t* k32, const uint8_t* pub32);

}  // namespace ed25519_reference
