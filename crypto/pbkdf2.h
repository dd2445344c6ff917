// PBKDF2 (RFC 8018) with HMAC-SHA-512, first 64-byte block only: stretches a wallet passphrase into key material.
// Cannot fail. An iteration count of 0 or 1 gives the first HMAC alone; an empty salt is allowed.
#pragma once

#include <cstddef>
#include <cstdint>

void pbkdf2_hmac_sha512(uint8_t* out64, const uint8_t* pass, size_t passlen, const uint8_t* salt, size_t saltlen,
                        uint32_t iterations);
