// Bytes from the kernel's cryptographic random source (getrandom), for salts, nonces and new seeds.
// Returns false only when the kernel refuses to supply them; the buffer must then not be used.
#pragma once

#include <cstddef>
#include <cstdint>

[[nodiscard]] bool random_bytes(uint8_t* out, size_t n);
