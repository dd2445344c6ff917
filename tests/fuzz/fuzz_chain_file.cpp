// chain.dat images: the count, then each block with its stored id. The decoder must take exactly the images the
// grammar describes whose first id is this network's genesis, leave the state untouched when it refuses, and a
// loaded chain must save back to the bytes it was read from (the version field is rewritten as 1, and long-form
// counts come back short), and what it saves must load again.
#include <cstring>

#include "chain/files.h"
#include "tests/fuzz/fuzz.h"
#include "tests/network.h"

namespace {

const ChainState& pristine() {
  static const ChainState* state = [] {
    select_network("regtest");
    return new ChainState(params());
  }();
  return *state;
}

// The active chain, block bytes and ids.
bool same_active(const ChainState& a, const ChainState& b) {
  if (a.tip_height() != b.tip_height()) return false;
  for (uint64_t h = 0; h <= a.tip_height(); ++h) {
    if (a.id_at(h) != b.id_at(h) || a.block_bytes_at(h) != b.block_bytes_at(h)) return false;
  }
  return true;
}

bool same_chain(const ChainState& a, const ChainState& b) {
  return same_active(a, b) && a.utxo == b.utxo && a.index().size() == b.index().size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ChainState& before = pristine();
  ChainState state = before;
  const bool ok = decode_chain_file(data, size, &state);

  Grammar g(data, size);
  uint64_t n = 0;
  bool shaped = g.skip(4) && g.count(&n) && n >= 1;
  Hash32 first_id{};
  for (uint64_t i = 0; shaped && i < n; ++i) {
    shaped = g.block();
    if (shaped && i == 0 && size - g.pos() >= 32) std::memcpy(first_id.data(), data + g.pos(), 32);
    shaped = shaped && g.skip(32);
  }
  const bool ours = shaped && first_id == genesis_id(params());
  FUZZ_CHECK(!ok || ours, "decode_chain_file took an image the grammar refuses or of another network");
  // Every well-formed image of this network must load.
  FUZZ_CHECK(ok || !ours, "decode_chain_file refused a well-formed image");
  if (!ok) {
    FUZZ_CHECK(same_chain(state, before), "a refused image changed the state");
    return 0;
  }

  FUZZ_CHECK(state.next_height() == n, "loaded chain has the wrong length");
  for (uint64_t h = 0; h < n; ++h) {
    FUZZ_CHECK(state.find(state.id_at(h)) != nullptr, "a stored id is missing from the index");
  }
  // Every active block has one undo entry per input it spends from (none found gives a zero coin).
  for (uint64_t h = 1; h < n; ++h) {
    size_t inputs = 0;
    for (const Transaction& tx : state.block_at(h).txs) inputs += is_coinbase(tx) ? 0 : tx.inputs.size();
    FUZZ_CHECK(state.undo_at(h).spent.size() == inputs, "an undo record does not match its block's inputs");
  }
  // What the node asks of a freshly loaded chain before it serves anything; ids are trusted, so links may be
  // nonsense and these walks must still end.
  state.next_bits_for_tip();
  median_time_past(params(), state.index(), state.tip_id());

  const std::vector<uint8_t> saved = encode_chain_file(state);
  std::vector<uint8_t> expected(data, data + g.pos());
  const uint8_t version1[4] = {1, 0, 0, 0};
  std::memcpy(expected.data(), version1, 4);
  if (g.minimal()) {
    FUZZ_CHECK(saved == expected, "a loaded chain does not save back to the bytes it was read from");
  } else {
    FUZZ_CHECK(saved.size() < expected.size(), "a long-form count did not shrink on saving");
  }
  // The node saves what it loaded and reads it back on the next start.
  ChainState again = before;
  FUZZ_CHECK(decode_chain_file(saved.data(), saved.size(), &again), "a saved chain does not load");
  FUZZ_CHECK(same_active(again, state), "a saved chain loads as another chain");
  return 0;
}
