// mempool.dat images: a count, then transactions. Loading never crashes, reports success exactly when the count
// and every announced transaction decode, keeps the pool's invariants, and pools only transactions of the file, in
// its order, that the rules accept. Each transaction of the decodable prefix must round-trip like any other. The
// loader only takes a path, so every input goes through a scratch file.
#include <algorithm>
#include <set>

#include "chain/files.h"
#include "tests/fuzz/fixture.h"
#include "tests/fuzz/fuzz.h"
#include "tests/network.h"

namespace {

struct World {
  UtxoSet utxo;
  std::string path;
};

const World& world() {
  static const World* w = [] {
    select_network("regtest");
    return new World{fixture_utxo(), fuzz_temp_dir() + "/mempool.dat"};
  }();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const World& w = world();

  Grammar g(data, size);
  uint64_t m = 0;
  bool whole = g.count(&m);
  size_t off = g.pos();
  std::vector<Transaction> decoded;
  for (uint64_t i = 0; whole && i < m; ++i) {
    Transaction tx;
    const size_t used = check_tx_bytes(data + off, size - off, &tx);
    whole = used > 0;
    off += used;
    if (whole) decoded.push_back(std::move(tx));
  }

  write_scratch_file(w.path, data, size);
  Mempool pool;
  const bool ok = load_mempool(params(), w.path, &pool, w.utxo, FIXTURE_POOL_HEIGHT);
  FUZZ_CHECK(ok == whole, "load_mempool's result disagrees with what the file holds");

  FUZZ_CHECK(pool.txs.size() <= MEMPOOL_CAPACITY, "pool beyond its capacity");
  size_t next = 0;
  std::set<OutPoint> spent;
  for (const Transaction& tx : pool.txs) {
    while (next < decoded.size() && !(decoded[next] == tx)) ++next;
    FUZZ_CHECK(next < decoded.size(), "pooled a transaction that is not in the file, or out of its order");
    ++next;
    FUZZ_CHECK(check_tx(params(), tx, w.utxo, FIXTURE_POOL_HEIGHT, nullptr, nullptr), "pooled a transaction the rules refuse");
    for (const TxIn& in : tx.inputs) {
      FUZZ_CHECK(spent.insert(in.prevout).second, "two pooled transactions spend the same output");
    }
  }
  FUZZ_CHECK(spent == pool.spent, "the pool's spent set is not the union of its transactions' inputs");
  return 0;
}
