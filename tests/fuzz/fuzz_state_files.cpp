// The state files beside chain.dat (undo.dat, utxo.dat, chainindex.dat), as a length-prefixed triple: u32 size and
// bytes of undo.dat, u32 size and bytes of utxo.dat, then chainindex.dat. Whatever they hold, a load of the fixture
// chain.dat through them must give exactly the state that replaying chain.dat gives, and the explorer index either
// loads to exactly what a rebuild gives or is refused and left as it was. The loaders only take paths, so every
// input goes through scratch files.
#include <cstring>

#include "chain/files.h"
#include "chain/state_files.h"
#include "node/chain_index.h"
#include "tests/fuzz/fixture.h"
#include "tests/fuzz/fuzz.h"
#include "tests/network.h"

namespace {

struct World {
  StateFileNames names;
  std::string index_file;
  ChainState replayed{params()};
  std::string rebuilt;  // contents() of the index rebuilt from the chain
};

const World& world() {
  static const World* w = [] {
    select_network("regtest");
    auto* world = new World;
    ChainState chain(params());
    build_state_fixture_chain(&chain);
    world->names = state_files_of(fuzz_temp_dir() + "/chain.dat");
    world->index_file = fuzz_temp_dir() + "/chainindex.dat";
    const std::vector<uint8_t> image = encode_chain_file(chain);
    write_scratch_file(world->names.chain, image.data(), image.size());
    FUZZ_CHECK(load_chain(world->names.chain, &world->replayed, ChainStorage::Disk), "the fixture chain.dat");
    ChainIndex index;
    index.rebuild(world->replayed);
    world->rebuilt = index.contents();
    return world;
  }();
  return *w;
}

// The next part of the input: a u32 size and that many bytes (fewer when the input ends first).
std::pair<const uint8_t*, size_t> part(const uint8_t*& p, size_t& n) {
  uint32_t size = 0;
  const size_t head = std::min<size_t>(4, n);
  std::memcpy(&size, p, head);
  p += head;
  n -= head;
  const size_t take = std::min<size_t>(size, n);
  const std::pair<const uint8_t*, size_t> out{p, take};
  p += take;
  n -= take;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const World& w = world();
  const auto undo = part(data, size);
  const auto utxo = part(data, size);
  write_scratch_file(w.names.undo, undo.first, undo.second);
  write_scratch_file(w.names.utxo, utxo.first, utxo.second);
  write_scratch_file(w.index_file, data, size);

  ChainState loaded(params());
  StateLoad how;
  FUZZ_CHECK(load_chain_with_state(w.names, &loaded, &how), "chain.dat did not load through its state files");
  FUZZ_CHECK(encode_chain_file(loaded) == encode_chain_file(w.replayed), "the loaded chain is not chain.dat's");
  FUZZ_CHECK(loaded.utxo == w.replayed.utxo, "the loaded coins differ from the replayed ones");
  for (uint64_t h = 0; h <= loaded.tip_height(); ++h) {
    FUZZ_CHECK(loaded.undo_at(h) == w.replayed.undo_at(h), "a loaded undo record differs from the replayed one");
    FUZZ_CHECK(loaded.find(loaded.id_at(h))->chain_work == w.replayed.find(w.replayed.id_at(h))->chain_work,
               "a loaded entry's chain work differs");
  }

  ChainIndex index;
  const std::string empty = index.contents();
  if (index.load(w.index_file, loaded)) {
    FUZZ_CHECK(index.contents() == w.rebuilt, "a loaded index differs from the rebuilt one");
  } else {
    FUZZ_CHECK(index.contents() == empty, "a refused index snapshot changed the index");
  }
  return 0;
}
