// Chain engine benchmarks on regtest: extending the tip with a full block, a one-block reorganisation on a long
// chain, rejecting an orphan, loading a long chain file, and building a template from a full pool. Fixtures are built through trusted
// paths (direct UTXO entries, made-up ids) so only the measured blocks need real proof of work.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/files.h"
#include "chain/mempool.h"
#include "chain/template.h"
#include "chain/params.h"
#include "crypto/ed25519.h"
#include "crypto/pow.h"

namespace {

PowScratchpad& pad() {
  static PowScratchpad p;
  return p;
}

struct Key {
  std::array<uint8_t, 32> seed{};
  std::array<uint8_t, 32> pub{};
  std::vector<uint8_t> addr;
};

Key make_key(uint8_t tag) {
  Key k;
  k.seed.fill(tag);
  KeyPair kp(k.seed.data());
  k.pub = kp.public_key;
  k.addr.resize(32);
  address_from_public_key(k.addr.data(), k.pub.data());
  return k;
}

OutPoint coin_outpoint(uint32_t i) {
  Hash32 id{};
  id[0] = static_cast<uint8_t>(i);
  id[1] = static_cast<uint8_t>(i >> 8);
  id[2] = static_cast<uint8_t>(i >> 16);
  id[31] = 0xC0;
  return OutPoint{id, 0};
}

// A signed one-input payment with change: 233 bytes.
Transaction pay_from(const Key& k, const OutPoint& from, Amount value, Amount fee) {
  Transaction tx;
  tx.inputs.push_back(TxIn{from, {}, 0xFFFFFFFFu});
  tx.outputs.push_back(TxOut{COIN, std::vector<uint8_t>(32, 0xEE)});
  tx.outputs.push_back(TxOut{value - COIN - fee, k.addr});
  Hash32 d = signing_digest(tx);
  tx.inputs[0].unlock.assign(96, 0);
  ed25519_sign(tx.inputs[0].unlock.data(), k.seed.data(), k.pub.data(), d.data(), d.size());
  std::copy(k.pub.begin(), k.pub.end(), tx.inputs[0].unlock.begin() + 64);
  return tx;
}

// Appends a coinbase-only block to the active chain under a made-up id, as the chain file loader would.
void append_trusted(ChainState& c) {
  const uint64_t height = c.next_height();
  Block b;
  b.header.prev = c.tip_id();
  b.header.time = regtest_params().genesis_time + 60 * height;
  b.header.bits = c.next_bits_for_tip();
  b.txs.push_back(make_coinbase(height, block_subsidy(height), std::vector<uint8_t>(32, 7)));
  b.header.merkle_root = block_merkle_root(b);
  std::vector<uint8_t> header = serialize_header(b.header);
  Hash32 id = hash256(header.data(), header.size());
  c.append_trusted(b, id);
}

const ChainState& long_chain() {
  static const ChainState c = [] {
    ChainState s(regtest_params());
    while (s.next_height() < 10'001) append_trusted(s);
    return s;
  }();
  return c;
}

Block mined_on(const ChainState& c, const Hash32& parent, uint64_t time, std::vector<Transaction> txs, Amount fees,
               uint8_t addr_tag) {
  const uint64_t height = c.find(parent)->height + 1;
  Block b;
  b.header.prev = parent;
  b.header.time = time;
  b.header.bits = next_bits(regtest_params(), c.index(), parent);
  b.txs.push_back(make_coinbase(height, block_subsidy(height) + fees, std::vector<uint8_t>(32, addr_tag)));
  for (Transaction& tx : txs) b.txs.push_back(std::move(tx));
  b.header.merkle_root = block_merkle_root(b);
  (void)search_nonce(b.header, pad(), UINT64_MAX);  // every nonce to try: a miss shows as the block's refusal
  return b;
}

void BM_AcceptBlockFullOfPayments(benchmark::State& state) {
  const Key k = make_key(1);
  ChainState base(regtest_params());
  for (uint32_t i = 0; i < 100'000; ++i) base.utxo[coin_outpoint(i)] = Coin{10 * COIN, k.addr, 0, false};
  // As many one-input payments as fit in 1,000,000 bytes with the header and coinbase.
  std::vector<Transaction> txs;
  Amount fees = 0;
  size_t size = HEADER_SIZE + 3 + 104;
  for (uint32_t i = 0; size + 233 <= MAX_BLOCK_SIZE; ++i) {
    txs.push_back(pay_from(k, coin_outpoint(i * 23), 10 * COIN, 30'000));
    fees += 30'000;
    size += 233;
  }
  const Block b = mined_on(base, base.tip_id(), regtest_params().genesis_time + 60, txs, fees, 9);
  std::string reason;
  for (auto _ : state) {
    state.PauseTiming();
    ChainState c = base;
    state.ResumeTiming();
    if (!c.accept_block(b, pad(), regtest_params().genesis_time + 3600, &reason)) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(c.tip_id());
  }
  state.counters["txs"] = static_cast<double>(txs.size());
  state.counters["bytes"] = static_cast<double>(block_size(b));
}
BENCHMARK(BM_AcceptBlockFullOfPayments)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReorganiseOneBlockDeep(benchmark::State& state) {
  ChainState base = long_chain();
  // A sibling of the tip (equal work, stored on a side branch) and its child, which makes that branch heavier.
  const Hash32 fork = base.id_at(base.tip_height() - 1);
  const uint64_t t = base.header_at(base.tip_height()).time;
  Block sibling = mined_on(base, fork, t + 1, {}, 0, 0x51);
  std::string reason;
  if (!base.accept_block(sibling, pad(), static_cast<int64_t>(t) + 3600, &reason)) {
    state.SkipWithError(reason.c_str());
    return;
  }
  Block child = mined_on(base, block_id(sibling.header, pad()), t + 60, {}, 0, 0x52);
  for (auto _ : state) {
    state.PauseTiming();
    ChainState c = base;
    state.ResumeTiming();
    if (!c.accept_block(child, pad(), static_cast<int64_t>(t) + 3600, &reason)) state.SkipWithError(reason.c_str());
    benchmark::DoNotOptimize(c.tip_id());
  }
  state.counters["height"] = static_cast<double>(base.tip_height() + 1);
}
BENCHMARK(BM_ReorganiseOneBlockDeep)->Unit(benchmark::kMillisecond);

// A made-up block with an unknown parent, as a peer can send any number of, against one proof-of-work hash timed in
// the same run: orphan_per_pow is the share of a hash one such block costs.
void BM_RejectOrphanVsPowHash(benchmark::State& state) {
  ChainState c(regtest_params());
  Block orphan = build_block_template(c, Mempool{}, std::vector<uint8_t>(32, 0xAB), 1'700'000'000);
  orphan.header.prev[0] ^= 0x01;
  const std::vector<uint8_t> header = serialize_header(orphan.header);
  using Clock = std::chrono::steady_clock;
  Clock::duration orphans{}, hashes{};
  uint64_t rounds = 0;
  std::string reason;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 100; ++i) benchmark::DoNotOptimize(c.accept_block(orphan, pad(), 1'700'000'000, &reason));
    const auto t1 = Clock::now();
    Hash32 id;
    pow_hash(id.data(), header.data(), header.size(), pad());
    benchmark::DoNotOptimize(id);
    hashes += Clock::now() - t1;
    orphans += t1 - t0;
    ++rounds;
  }
  if (reason != "unknown prev (orphan)") state.SkipWithError(reason.c_str());
  const double per_orphan = std::chrono::duration<double, std::micro>(orphans).count() / (100.0 * rounds);
  const double per_hash = std::chrono::duration<double, std::micro>(hashes).count() / rounds;
  state.counters["orphan_us"] = per_orphan;
  state.counters["pow_us"] = per_hash;
  state.counters["orphan_per_pow"] = per_orphan / per_hash;
}
BENCHMARK(BM_RejectOrphanVsPowHash)->Unit(benchmark::kMillisecond);

void BM_LoadChain10000Blocks(benchmark::State& state) {
  const std::string name = "/tmp/kalto_chain_bench_" + std::to_string(::getpid()) + ".dat";
  if (!save_chain(name, long_chain())) {
    state.SkipWithError("cannot write the chain file");
    return;
  }
  for (auto _ : state) {
    ChainState c(regtest_params());
    if (!load_chain(name, &c)) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(c.tip_id());
  }
  std::remove(name.c_str());
}
BENCHMARK(BM_LoadChain10000Blocks)->Unit(benchmark::kMillisecond);

void BM_BuildTemplateFromFullPool(benchmark::State& state) {
  const Key k = make_key(2);
  ChainState chain(regtest_params());
  for (uint32_t i = 0; i < MEMPOOL_CAPACITY; ++i) chain.utxo[coin_outpoint(i)] = Coin{10 * COIN, k.addr, 0, false};
  Mempool pool;
  std::string reason;
  for (uint32_t i = 0; i < MEMPOOL_CAPACITY; ++i) {
    // Varied fees so the sort has work to do.
    Transaction tx = pay_from(k, coin_outpoint(i), 10 * COIN, 23'300 + 7 * (i % 1000));
    if (!accept_to_mempool(regtest_params(), pool, tx, chain.utxo, 1, &reason)) {
      state.SkipWithError(reason.c_str());
      return;
    }
  }
  const std::vector<uint8_t> addr(32, 3);
  size_t taken = 0;
  for (auto _ : state) {
    Block b = build_block_template(chain, pool, addr, static_cast<int64_t>(regtest_params().genesis_time) + 600);
    taken = b.txs.size() - 1;
    benchmark::DoNotOptimize(b.header.merkle_root);
  }
  state.counters["pool"] = static_cast<double>(pool.txs.size());
  state.counters["taken"] = static_cast<double>(taken);
}
BENCHMARK(BM_BuildTemplateFromFullPool)->Unit(benchmark::kMillisecond);

// A chain with MEMPOOL_CAPACITY coins of one key and a full pool of payments from them, admitted once (so their
// signatures are in the process's signature cache, as in a running node).
struct FullPool {
  ChainState chain{regtest_params()};
  Mempool pool;
  std::string error;
};

const FullPool& full_pool() {
  static const FullPool f = [] {
    FullPool w;
    const Key k = make_key(4);
    for (uint32_t i = 0; i < MEMPOOL_CAPACITY; ++i) w.chain.utxo[coin_outpoint(i)] = Coin{10 * COIN, k.addr, 0, false};
    for (uint32_t i = 0; i < MEMPOOL_CAPACITY && w.error.empty(); ++i) {
      Transaction tx = pay_from(k, coin_outpoint(i), 10 * COIN, 23'300 + 11 * (i % 997));
      (void)accept_to_mempool(regtest_params(), w.pool, tx, w.chain.utxo, 1, &w.error);  // a refusal ends the loop
    }
    return w;
  }();
  return f;
}

// The part of a template built under chain_lock (read_template), and the whole block around it.
void BM_TemplateFullPoolChainLockHeld(benchmark::State& state) {
  const FullPool& f = full_pool();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  Clock::duration locked{}, whole{};
  uint64_t rounds = 0;
  size_t taken = 0;
  const std::vector<uint8_t> addr(32, 3);
  for (auto _ : state) {
    const auto t0 = Clock::now();
    TemplateBase base = read_template(f.chain, f.pool);
    const auto t1 = Clock::now();
    Block b = build_block(std::move(base), addr, static_cast<int64_t>(regtest_params().genesis_time) + 600);
    whole += Clock::now() - t0;
    locked += t1 - t0;
    taken = b.txs.size() - 1;
    benchmark::DoNotOptimize(b.header.merkle_root);
    ++rounds;
  }
  state.counters["pool"] = static_cast<double>(f.pool.txs.size());
  state.counters["taken"] = static_cast<double>(taken);
  state.counters["lock_ms"] = std::chrono::duration<double, std::milli>(locked).count() / static_cast<double>(rounds);
  state.counters["template_ms"] = std::chrono::duration<double, std::milli>(whole).count() / static_cast<double>(rounds);
}
BENCHMARK(BM_TemplateFullPoolChainLockHeld)->Unit(benchmark::kMillisecond);

// check_tx on payments seen for the first time (every signature verified) against the same payments again (every
// signature answered by the cache): cached_per_plain is the share of a first check that a repeated one costs.
void BM_CheckTxCachedVsPlain(benchmark::State& state) {
  const Key k = make_key(5);
  UtxoSet utxo;
  const uint32_t n = 1'000;
  for (uint32_t i = 0; i < n; ++i) utxo[coin_outpoint(i)] = Coin{10 * COIN, k.addr, 0, false};
  using Clock = std::chrono::steady_clock;
  Clock::duration plain{}, cached{};
  uint32_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Fresh signatures every round (a fee nobody used before), so the first pass cannot hit the cache.
    std::vector<Transaction> txs;
    for (uint32_t i = 0; i < n; ++i) txs.push_back(pay_from(k, coin_outpoint(i), 10 * COIN, 30'000 + round));
    ++round;
    state.ResumeTiming();
    Amount fee = 0;
    const auto t0 = Clock::now();
    for (const Transaction& tx : txs) benchmark::DoNotOptimize(check_tx(regtest_params(), tx, utxo, 1, &fee, nullptr));
    const auto t1 = Clock::now();
    for (const Transaction& tx : txs) benchmark::DoNotOptimize(check_tx(regtest_params(), tx, utxo, 1, &fee, nullptr));
    cached += Clock::now() - t1;
    plain += t1 - t0;
  }
  const double calls = static_cast<double>(n) * round;
  state.counters["plain_us"] = std::chrono::duration<double, std::micro>(plain).count() / calls;
  state.counters["cached_us"] = std::chrono::duration<double, std::micro>(cached).count() / calls;
  state.counters["cached_per_plain"] = std::chrono::duration<double>(cached).count() /
                                       std::chrono::duration<double>(plain).count();
}
BENCHMARK(BM_CheckTxCachedVsPlain)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
