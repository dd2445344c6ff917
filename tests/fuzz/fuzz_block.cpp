// Blocks as they arrive in MSG_BLOCK payloads and submit requests: whatever decodes re-encodes to the bytes it came
// from (or, for long-form counts, to a shorter form of the same block). No id is computed: each costs a
// proof-of-work hash.
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_block_bytes(data, size);
  return 0;
}
