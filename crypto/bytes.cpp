#include "crypto/bytes.h"

#include <string.h>

bool ct_equal(const uint8_t* a, const uint8_t* b, size_t n) {
  // Reading through volatile keeps the compiler from turning the loop into an early-exit memcmp.
  const volatile uint8_t* va = a;
  const volatile uint8_t* vb = b;
  uint8_t diff = 0;
  for (size_t i = 0; i < n; ++i) diff |= static_cast<uint8_t>(va[i] ^ vb[i]);
  return diff == 0;
}

void secure_wipe(void* p, size_t n) {
  // explicit_bzero is a memset the compiler may not drop: as sure as byte-wise volatile stores, and fast enough to
  // run after every compression of a hash that has seen a key.
  if (n > 0) ::explicit_bzero(p, n);
}
