// Little-endian loads and stores, a constant-time comparison and a wipe that the optimiser cannot drop.
// None of these can fail; callers guarantee that every pointer covers the stated number of bytes.
#pragma once

#include <cstddef>
#include <cstdint>

inline uint32_t load_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t load_le64(const uint8_t* p) {
  return static_cast<uint64_t>(load_le32(p)) | static_cast<uint64_t>(load_le32(p + 4)) << 32;
}

inline void store_le32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

inline void store_le64(uint8_t* p, uint64_t v) {
  store_le32(p, static_cast<uint32_t>(v));
  store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

// True when the n bytes at a and b are equal. The time taken depends only on n, never on where the bytes differ,
// so comparing a secret tag against a guess leaks nothing about how close the guess was.
[[nodiscard]] bool ct_equal(const uint8_t* a, const uint8_t* b, size_t n);

// Overwrites n bytes with zeros in a way the compiler must keep even when the buffer is about to be freed or go out
// of scope. The one wipe of every secret: keys, seeds, passphrases, hash states and their message schedules.
void secure_wipe(void* p, size_t n);
