// The explorer's and getutxos's queries on the 100k-block chain (KALTO_SCALE_BLOCKS by hand, such as a million)
// through the chain index: the whole request and the part that runs under chain_lock (finding and copying), next to
// the whole-chain scans they replaced; every reply built under chain_lock against the same reply on 1k blocks; the
// index's rebuild, its per-block update, and its memory per 100k transactions. The chain is loaded as the node
// loads it, so every block a query reads comes back from the file.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "scale_fixture.h"
#include "chain/files.h"
#include "chain/params.h"
#include "net/getutxos.h"
#include "node/chain_index.h"
#include "node/explorer.h"

namespace {

// 100,000 blocks, or as many as KALTO_SCALE_BLOCKS asks for by hand (such as a million).
uint64_t chain_blocks() {
  const uint64_t by_hand = scale_blocks_from_env();
  return by_hand != 0 ? by_hand : 100'000;
}

uint64_t heap_in_use() { return mallinfo2().uordblks; }

struct Indexed {
  const ScaleFixture& f;
  ChainState chain;  // f.chain as the node holds it: loaded from chain.dat, its blocks read back from the file
  std::unique_ptr<ChainIndex> index;
  uint64_t index_bytes = 0;
  double rebuild_ms = 0;
};

// The fixture of that length loaded as the node loads it, and indexed.
Indexed* index_chain(uint64_t blocks) {
  const ScaleFixture& f = scale_fixture(blocks);
  auto* i = new Indexed{f, ChainState(regtest_params()), nullptr};
  const std::string name = "/tmp/kalto_index_bench_" + std::to_string(::getpid()) + ".dat";
  // The open file outlives its name.
  if (!save_chain(name, f.chain) || !load_chain(name, &i->chain, ChainStorage::Disk)) std::abort();
  std::remove(name.c_str());
  malloc_trim(0);
  const uint64_t before = heap_in_use();
  const std::clock_t start = std::clock();
  i->index = std::make_unique<ChainIndex>();
  i->index->rebuild(i->chain);
  i->rebuild_ms = 1000.0 * static_cast<double>(std::clock() - start) / CLOCKS_PER_SEC;
  i->index_bytes = heap_in_use() - before;
  return i;
}

const Indexed& indexed() {
  static Indexed* built = index_chain(chain_blocks());
  return *built;
}

const std::vector<uint8_t>& busy_address() { return indexed().f.keys[0].addr; }

// A payment about halfway up the chain.
Hash32 middle_txid() {
  const ChainState& c = indexed().chain;
  return txid(c.block_at(c.tip_height() / 2).txs.back());
}

void BM_IndexRebuildAndMemory(benchmark::State& state) {
  const Indexed& i = indexed();
  for (auto _ : state) benchmark::DoNotOptimize(i.index.get());
  const double per_100k_tx = 100'000.0 / static_cast<double>(i.f.transactions);
  state.counters["blocks"] = static_cast<double>(i.chain.tip_height());
  state.counters["txs"] = static_cast<double>(i.f.transactions);
  state.counters["rebuild_cpu_ms"] = i.rebuild_ms;
  state.counters["MB_per_100k_tx"] = static_cast<double>(i.index_bytes) * per_100k_tx / 1e6;
}
BENCHMARK(BM_IndexRebuildAndMemory)->Iterations(1);

// Every reply the explorer's queries build under chain_lock, on the long chain and on 1k blocks in the same run:
// microseconds each (median of the rounds) and the ratio of the two. chaininfo reads the running supply; gettx and
// getaddrtxs go through the index; recentblocks and getblock read their blocks back from the file.
void BM_ExplorerRepliesLocked(benchmark::State& state) {
  const Indexed& large = indexed();
  static const Indexed* small = index_chain(1'000);
  const Mempool pool;
  auto replies = [&](const Indexed& i) {
    const ChainState& c = i.chain;
    const uint64_t tip = c.tip_height();
    const Hash32 mid = txid(c.block_at(tip / 2).txs.back());
    BlockQuery at_tip;
    at_tip.kind = BlockQuery::Kind::ByHeight;
    at_tip.height = tip;
    return std::vector<std::pair<std::string, std::function<std::string()>>>{
        {"chaininfo", [&] { return chaininfo_json(read_chain_info(c, pool, c.params()), 0, 0); }},
        {"recentblocks", [&] { return recentblocks_json(c, 50); }},
        {"getblock", [&, at_tip] { return getblock_json(c, at_tip); }},
        {"gettx", [&, mid] { return gettx_json(find_tx(c, *i.index, mid)); }},
        {"getaddrtxs", [&] { return getaddrtxs_json(find_addr_txs(c, *i.index, i.f.keys[0].addr), "x"); }},
        {"getmempool", [&] { return getmempool_json(c, pool); }},
    };
  };
  const auto on_large = replies(large), on_small = replies(*small);
  std::map<std::string, std::vector<double>> large_us, small_us;
  auto time_us = [](const std::function<std::string()>& f) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(f());
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    for (size_t k = 0; k < on_large.size(); ++k) {
      large_us[on_large[k].first].push_back(time_us(on_large[k].second));
      small_us[on_small[k].first].push_back(time_us(on_small[k].second));
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  for (const auto& [name, v] : large_us) {
    state.counters[name + "_us"] = median(v);
    state.counters[name + "_over_1k"] = median(v) / median(small_us[name]);
  }
  state.counters["blocks"] = static_cast<double>(large.chain.tip_height());
}
BENCHMARK(BM_ExplorerRepliesLocked)->Iterations(200)->Unit(benchmark::kMicrosecond);

void BM_GetAddrTxs(benchmark::State& state) {
  const Indexed& i = indexed();
  size_t count = 0;
  for (auto _ : state) {
    AddrTxsFound found = find_addr_txs(i.chain, *i.index, busy_address());
    count = found.count;
    benchmark::DoNotOptimize(getaddrtxs_json(found, "typed"));
  }
  state.counters["txcount"] = static_cast<double>(count);
}
BENCHMARK(BM_GetAddrTxs)->Unit(benchmark::kMicrosecond);

void BM_GetAddrTxsLocked(benchmark::State& state) {
  const Indexed& i = indexed();
  for (auto _ : state) benchmark::DoNotOptimize(find_addr_txs(i.chain, *i.index, busy_address()));
}
BENCHMARK(BM_GetAddrTxsLocked)->Unit(benchmark::kMicrosecond);

void BM_GetTx(benchmark::State& state) {
  const Indexed& i = indexed();
  const Hash32 id = middle_txid();
  for (auto _ : state) benchmark::DoNotOptimize(gettx_json(find_tx(i.chain, *i.index, id)));
}
BENCHMARK(BM_GetTx)->Unit(benchmark::kMicrosecond);

void BM_GetTxLocked(benchmark::State& state) {
  const Indexed& i = indexed();
  const Hash32 id = middle_txid();
  for (auto _ : state) benchmark::DoNotOptimize(find_tx(i.chain, *i.index, id));
}
BENCHMARK(BM_GetTxLocked)->Unit(benchmark::kMicrosecond);

// What gettx did before: every block from the tip down, every txid hashed, until the wanted one.
void BM_GetTxScanBefore(benchmark::State& state) {
  const Indexed& i = indexed();
  const Hash32 id = middle_txid();
  for (auto _ : state) {
    bool found = false;
    for (uint64_t h = i.chain.tip_height() + 1; h-- > 0 && !found;) {
      for (const Transaction& tx : i.chain.block_at(h).txs) found = found || txid(tx) == id;
    }
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_GetTxScanBefore)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_GetUtxos(benchmark::State& state) {
  const Indexed& i = indexed();
  size_t coins = 0;
  for (auto _ : state) {
    std::vector<ChainIndex::AddrCoin> found = i.index->coins(busy_address());
    coins = found.size();
    benchmark::DoNotOptimize(encode_getutxos(i.chain.tip_height(), found));
  }
  state.counters["coins"] = static_cast<double>(coins);
}
BENCHMARK(BM_GetUtxos)->Unit(benchmark::kMicrosecond);

void BM_GetUtxosLocked(benchmark::State& state) {
  const Indexed& i = indexed();
  for (auto _ : state) benchmark::DoNotOptimize(i.index->coins(busy_address()));
}
BENCHMARK(BM_GetUtxosLocked)->Unit(benchmark::kMicrosecond);

// What getutxos did before, all under chain_lock: the whole UTXO set compared lock by lock.
void BM_GetUtxosScanBefore(benchmark::State& state) {
  const Indexed& i = indexed();
  for (auto _ : state) {
    std::vector<ChainIndex::AddrCoin> found;
    for (const auto& [outpoint, coin] : i.chain.utxo) {
      if (coin.lock == busy_address()) found.push_back({outpoint, coin.amount, coin.height, coin.coinbase});
    }
    benchmark::DoNotOptimize(encode_getutxos(i.chain.tip_height(), found));
  }
  state.counters["utxo_set"] = static_cast<double>(i.chain.utxo.size());
}
BENCHMARK(BM_GetUtxosScanBefore)->Unit(benchmark::kMillisecond);

// The index's share of connecting a block (and of taking it off): the tip block out and back in.
void BM_IndexUpdateOneBlock(benchmark::State& state) {
  const Indexed& i = indexed();
  static ChainIndex* own = [] {
    auto* c = new ChainIndex();
    c->rebuild(indexed().chain);
    return c;
  }();
  const uint64_t h = i.chain.tip_height();
  const Block tip = i.chain.block_at(h);
  static const BlockUndo undo = i.chain.undo_at(h);
  for (auto _ : state) {
    own->disconnected(tip, h, undo);
    own->connected(tip, h, undo);
  }
}
BENCHMARK(BM_IndexUpdateOneBlock)->Unit(benchmark::kMicrosecond);

}  // namespace
