#include "crypto/bytes.h"

bool ct_equal(const uint8_t* a, const uint8_t* b, size_t n) {
  // Reading through volatile keeps the compiler from turning the loop into an early-exit memcmp.
  const volatile uint8_t* va = a;
  const volatile uint8_t* vb = b;
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(va[i] ^ vb[i]);
  return diff == 0;
}

void secure_wipe(void* p, size_t n) {
  volatile uint8_t* q = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) q[i] = 0;
}
