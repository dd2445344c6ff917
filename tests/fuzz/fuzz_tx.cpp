// Transactions as they arrive in MSG_TX payloads, sendtx requests and mempool.dat: whatever decodes re-encodes to
// the bytes it came from (or, for long-form counts, to a shorter form of the same transaction).
#include "tests/fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  check_tx_bytes(data, size);
  return 0;
}
