// Blocks one after another as a peer could send them, decoded from the input in turn (up to kMaxBlocks, until the
// input ends or stops decoding) and accepted in order on the fixture chain. Whatever they are, after each one the
// state must be the one connecting its active chain block by block from genesis gives (the UTXO set and every
// block's undo data), its index must hold together (each entry's parent present, heights and chain work that follow
// from the blocks, nothing heavier than the tip), a refused block must leave the active chain and the set as they
// were, and the chain must read back from its chain.dat image to the same set. Blocks whose parent is known cost a
// proof-of-work hash each, so a run is slow beside the parsers' targets and the smoke test runs fewer inputs.
#include "chain/files.h"
#include "tests/fuzz/fixture.h"
#include "tests/fuzz/fuzz.h"
#include "tests/network.h"
#include "tests/unit/chain/reference_chain.h"

namespace {

constexpr size_t kMaxBlocks = 6;
// A fixed clock, far enough past the fixture chain for any time a seed carries.
constexpr int64_t kNow = 1'735'689'600 + 100'000'000;

const ChainState& fixture() {
  static const ChainState* state = [] {
    select_network("regtest");
    auto* s = new ChainState(params());
    build_fixture_chain(s);
    return s;
  }();
  return *state;
}

PowScratchpad& pad() {
  static PowScratchpad* p = new PowScratchpad(PowScratchpad::Heap);
  return *p;
}

void check_against_replay(const ChainState& s) {
  UtxoSet set;
  apply_tx(set, s.block_at(0).txs[0], 0);
  double work = 0.0;
  for (uint64_t h = 1; h <= s.tip_height(); ++h) {
    const Block b = s.block_at(h);
    const UtxoSet before = set;
    std::string why;
    FUZZ_CHECK(reference::connect_block_txs(params(), set, b, h, &why),
               "an active block does not connect on its chain");
    FUZZ_CHECK(s.undo_at(h) == reference::spent_by(before, b, h), "an undo record is not the coins its block spent");
    work += difficulty(params(), b.header.bits);
    FUZZ_CHECK(s.find(s.id_at(h))->chain_work == work, "an active block's chain work does not follow the blocks");
  }
  FUZZ_CHECK(s.utxo == set, "the UTXO set differs from connecting the active chain from genesis");
  const double tip_work = s.find(s.tip_id())->chain_work;
  for (const auto& [id, e] : s.index()) {
    FUZZ_CHECK(e.chain_work <= tip_work, "an indexed block outweighs the tip");
    if (e.height == 0) continue;
    const BlockIndexEntry* parent = s.find(e.prev());
    FUZZ_CHECK(parent != nullptr, "an indexed block's parent is missing");
    FUZZ_CHECK(e.height == parent->height + 1, "an indexed block's height does not follow its parent's");
    FUZZ_CHECK(e.chain_work == parent->chain_work + difficulty(params(), e.header.bits),
               "an indexed block's chain work does not follow its parent's");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ChainState state = fixture();
  Reader r(data, size);
  for (size_t n = 0; n < kMaxBlocks && r.remaining() > 0; ++n) {
    Block b;
    try {
      b = deserialize_block(r);
    } catch (const ReaderError&) {
      break;
    }
    const UtxoSet utxo = state.utxo;
    const Hash32 tip = state.tip_id();
    const uint64_t height = state.tip_height();
    std::string why;
    if (!state.accept_block(b, pad(), kNow, &why)) {
      FUZZ_CHECK(!why.empty(), "a refused block has no reason");
      FUZZ_CHECK(state.tip_id() == tip && state.tip_height() == height && state.utxo == utxo,
                 "a refused block changed the active chain");
    }
    check_against_replay(state);
  }
  const std::vector<uint8_t> image = encode_chain_file(state);
  ChainState again(params());
  FUZZ_CHECK(decode_chain_file(image.data(), image.size(), &again), "the chain does not read back");
  FUZZ_CHECK(again.utxo == state.utxo, "a restart gives another UTXO set");
  return 0;
}
