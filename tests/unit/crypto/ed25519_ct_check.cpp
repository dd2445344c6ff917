// Run under valgrind memcheck: the seed is marked undefined, so any branch or memory index that depends on it
// (or on anything computed from it) is reported as a use of an uninitialised value and fails the run. With the
// argument "leak" it branches on the seed on purpose, so the check is seen to catch what it is for.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>

#include "crypto/ed25519.h"

int main(int argc, char** argv) {
  const bool leak = argc > 1 && std::strcmp(argv[1], "leak") == 0;
  uint8_t seed[32];
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<uint8_t>(i * 7 + 1);
  const uint8_t msg[32] = {0x42};
  uint8_t pub[32], sig[64];
  // Builds the tables of public multiples of B before any secret is around.
  ed25519_public_key(pub, seed);

  VALGRIND_MAKE_MEM_UNDEFINED(seed, sizeof seed);
  ed25519_public_key(pub, seed);
  ed25519_sign(sig, seed, pub, msg, sizeof msg);
  const KeyPair kp(seed);
  ed25519_sign(sig, kp.seed.data(), kp.public_key.data(), msg, sizeof msg);
  volatile int sink = 0;
  if (leak && (seed[0] & 1)) sink = 1;
  (void)sink;

  // The results are public once made; declare them so before checking them.
  VALGRIND_MAKE_MEM_DEFINED(pub, sizeof pub);
  VALGRIND_MAKE_MEM_DEFINED(sig, sizeof sig);
  if (!ed25519_verify(sig, pub, msg, sizeof msg)) {
    std::puts("signature does not verify");
    return 2;
  }
  return 0;
}
