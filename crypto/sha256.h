// SHA-256 (FIPS 180-4), one-shot. The seed phrase's checksum byte is its only use.
// Cannot fail.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

std::array<uint8_t, 32> sha256(const uint8_t* in, size_t inlen);
