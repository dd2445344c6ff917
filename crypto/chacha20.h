// ChaCha20 block function (RFC 8439: 32-bit counter, 96-bit nonce): the keystream that encrypts a wallet's seed.
// Cannot fail. Requires: n <= 64; out has room for n bytes.
#pragma once

#include <cstddef>
#include <cstdint>

// The first n bytes of keystream block 0.
void chacha20_block(uint8_t* out, size_t n, const uint8_t* key32, const uint8_t* nonce12);

namespace chacha20_detail {

// The first n bytes of keystream block `counter`.
void block(uint8_t* out, size_t n, const uint8_t* key32, uint32_t counter, const uint8_t* nonce12);

}  // namespace chacha20_detail
