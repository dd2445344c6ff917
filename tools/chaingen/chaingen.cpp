#include "tools/chaingen/chaingen.h"

#include "chain/template.h"

bool generate_blocks(ChainState* chain, uint64_t count, uint64_t start_time, uint64_t spacing,
                     const std::vector<uint8_t>& address, PowScratchpad& pad, int64_t now, std::string* reason) {
  const Mempool empty;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t height = 0;
    Block b = build_block_template(*chain, empty, address, now, &height);
    // The chosen timestamp replaces the clock's: the retarget then sees the intended spacing, not mining speed.
    b.header.time = start_time + height * spacing;
    // With every nonce to try a miss is next to impossible, and it would show as the block's refusal below.
    (void)search_nonce(b.header, pad, UINT64_MAX);
    std::string why;
    if (!chain->accept_block(b, pad, now, &why)) {
      if (reason != nullptr) *reason = "block " + std::to_string(height) + " rejected: " + why;
      return false;
    }
  }
  return true;
}
