// BLAKE2b (RFC 7693), unkeyed, one-shot: the system's general-purpose hash, almost always with 32-byte output.
// Cannot fail. Requires: 1 <= outlen <= 64; out has room for outlen bytes.
#pragma once

#include <cstddef>
#include <cstdint>

void blake2b(uint8_t* out, size_t outlen, const uint8_t* in, size_t inlen);
