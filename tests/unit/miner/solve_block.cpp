// Test helper: solves (or deliberately fails) a block template with the project's own proof-of-work hash, so
// functional tests can submit blocks without a mining client.
//   quorix-test-solve <target_hash_hex> <block_hex> [miss]
// prints "<block_hex> <block_id_hash_hex>" for the first nonce from 0 whose id meets the target (with "miss": the
// first whose id does not).
#include <cstdio>
#include <cstring>
#include <string>

#include "chain/params.h"
#include "crypto/pow.h"
#include "miner/miner.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: quorix-test-solve <target_hex> <block_hex> [miss]\n");
    return 2;
  }
  const Hash32 target = miner::decode_target(argv[1]);
  auto bytes = hex_decode(argv[2]);
  if (!bytes) {
    std::fprintf(stderr, "bad block hex\n");
    return 2;
  }
  Block block;
  try {
    Reader r(*bytes);
    block = deserialize_block(r);
  } catch (const ReaderError&) {
    std::fprintf(stderr, "parse fail\n");
    return 2;
  }
  const bool want_miss = argc > 3 && std::strcmp(argv[3], "miss") == 0;
  PowScratchpad pad(PowScratchpad::Heap);
  for (uint64_t nonce = 0; nonce < 1'000'000; ++nonce) {
    block.header.nonce = nonce;
    Hash32 id = block_id(block.header, pad);
    if (meets_target(id, target) != want_miss) {
      std::printf("%s %s\n", hex_encode(serialize_block(block)).c_str(), hash_hex(id).c_str());
      return 0;
    }
  }
  std::fprintf(stderr, "no nonce found\n");
  return 1;
}
