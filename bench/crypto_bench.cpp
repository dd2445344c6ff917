// Throughput of the crypto primitives. The proof-of-work benchmarks (names containing "PowHash") are the main
// job's figures: hashes per second per thread for each scratchpad kind, and the hash's cost relative to its
// memory-latency floor.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "full_block.h"
#include "chain/chainstate.h"
#include "chain/check_pool.h"
#include "chain/params.h"
#include "chain/sig_cache.h"
#include "crypto/blake2b.h"
#include "crypto/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/ed25519_batch.h"
#include "crypto/pbkdf2.h"
#include "crypto/pow.h"

#ifdef KALTO_BENCH_LIBSODIUM
#include <sodium.h>
#endif

namespace {

uint8_t header_bytes[88] = {1, 2, 3, 4};

void run_pow_hash(benchmark::State& state, PowScratchpad& pad) {
  if (!pad.usable()) {
    state.SkipWithError("no scratchpad memory");
    return;
  }
  uint8_t header[88];
  std::memcpy(header, header_bytes, sizeof header);
  header[0] = static_cast<uint8_t>(state.thread_index());
  uint8_t out[32];
  uint32_t nonce = 0;
  for (auto _ : state) {
    store_le32(header + 84, nonce++);
    pow_hash(out, header, sizeof header, pad);
    benchmark::DoNotOptimize(out);
  }
  state.counters["hash/s/thread"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
  state.counters["hash/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kind"] = benchmark::Counter(pad.kind(), benchmark::Counter::kAvgThreads);
}

void BM_PowHash_LargePages(benchmark::State& state) {
  PowScratchpad pad;
  run_pow_hash(state, pad);
}
BENCHMARK(BM_PowHash_LargePages)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PowHash_LargePages)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(2);

void BM_PowHash_Heap(benchmark::State& state) {
  PowScratchpad pad(PowScratchpad::Heap);
  run_pow_hash(state, pad);
}
BENCHMARK(BM_PowHash_Heap)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PowHash_Heap)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(2);

// The floor no implementation of the hash can beat: the AES fill followed by as many dependent random 8-byte
// reads over the 4 MiB as the mix has iterations. Mixing the step number into each index keeps the chase from
// settling into a short cycle that would fit in cache.
uint64_t fill_and_chase(uint8_t* memory, const uint8_t* seed) {
  pow_detail::fill(memory, seed, pow_detail::Aes::Auto);
  uint64_t index = load_le64(seed) & POW_WORD_MASK;
  for (uint64_t n = 0; n < POW_MIX_ITERATIONS; ++n) index = (load_le64(memory + 8 * index) ^ n) & POW_WORD_MASK;
  return index;
}

void BM_PowHashFloor_FillAndChase(benchmark::State& state) {
  PowScratchpad pad;
  uint8_t seed[32] = {};
  for (auto _ : state) {
    ++seed[0];
    benchmark::DoNotOptimize(fill_and_chase(pad.memory(), seed));
  }
  state.counters["kind"] = pad.kind();
}
BENCHMARK(BM_PowHashFloor_FillAndChase)->Unit(benchmark::kMillisecond)->UseRealTime();

// Times the hash and the floor alternately on the same scratchpad so both see the same cache and page state;
// "ratio" is hash time over floor time.
void BM_PowHash_RatioToFloor(benchmark::State& state) {
  PowScratchpad pad;
  uint8_t header[88];
  std::memcpy(header, header_bytes, sizeof header);
  uint8_t seed[32] = {};
  uint8_t out[32];
  std::chrono::duration<double> hash_time{0}, floor_time{0};
  for (auto _ : state) {
    ++header[0];
    ++seed[0];
    auto t0 = std::chrono::steady_clock::now();
    pow_hash(out, header, sizeof header, pad);
    benchmark::DoNotOptimize(out);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(fill_and_chase(pad.memory(), seed));
    auto t2 = std::chrono::steady_clock::now();
    hash_time += t1 - t0;
    floor_time += t2 - t1;
  }
  state.counters["ratio"] = hash_time.count() / floor_time.count();
  state.counters["hash_ms"] = 1e3 * hash_time.count() / static_cast<double>(state.iterations());
  state.counters["floor_ms"] = 1e3 * floor_time.count() / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PowHash_RatioToFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The processor time of the calling thread: the time it ran, whatever else the shared machine was doing.
double thread_cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// Mining's figure: the hashes per second one thread reaches hashing `lanes` nonces at once (PowLanes) against one
// at a time (pow_hash, the reference), timed alternately on the same thread's processor clock so load from other
// processes falls on both alike. Each thread holds its own lanes plus one scratchpad for the reference. "speedup" is
// the lanes' rate over the single hash's rate; run on one thread and on all cores.
void BM_PowLanes_VsSingleHash(benchmark::State& state) {
  const size_t lanes = static_cast<size_t>(state.range(0));
  PowLanes multi(lanes);
  PowScratchpad single;
  if (multi.lanes() != lanes || !single.usable()) {
    state.SkipWithError("no scratchpad memory");
    return;
  }
  uint8_t headers[POW_MAX_LANES][88];
  const uint8_t* in[POW_MAX_LANES];
  size_t sizes[POW_MAX_LANES];
  for (size_t l = 0; l < lanes; ++l) {
    std::memcpy(headers[l], header_bytes, sizeof header_bytes);
    headers[l][0] = static_cast<uint8_t>(state.thread_index());
    in[l] = headers[l];
    sizes[l] = sizeof header_bytes;
  }
  uint8_t out[POW_MAX_LANES][32];
  uint32_t nonce = 0;
  double multi_s = 0, single_s = 0;
  // Each mode runs several rounds in a row, as a miner does, so its scratchpads are as warm as they are in mining
  // rather than just evicted by the other mode's.
  constexpr size_t ROUNDS = 6;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    for (size_t r = 0; r < ROUNDS; ++r) {
      for (size_t l = 0; l < lanes; ++l) store_le32(headers[l] + 84, nonce++);
      multi.hash(out, in, sizes, lanes);
      benchmark::DoNotOptimize(out);
    }
    const double t1 = thread_cpu_seconds();
    for (size_t r = 0; r < ROUNDS; ++r) {
      for (size_t l = 0; l < lanes; ++l) {
        store_le32(headers[l] + 84, nonce++);
        pow_hash(out[l], headers[l], sizeof header_bytes, single);
        benchmark::DoNotOptimize(out);
      }
    }
    const double t2 = thread_cpu_seconds();
    multi_s += t1 - t0;
    single_s += t2 - t1;
  }
  const double hashes = static_cast<double>(state.iterations() * lanes * ROUNDS);
  const auto per_thread = benchmark::Counter::kAvgThreads;
  state.counters["lanes_hash/s/thread"] = benchmark::Counter(hashes / multi_s, per_thread);
  state.counters["single_hash/s/thread"] = benchmark::Counter(hashes / single_s, per_thread);
  state.counters["speedup"] = benchmark::Counter(single_s / multi_s, per_thread);
  state.counters["kind"] = benchmark::Counter(multi.pad(0).kind(), per_thread);
}
BENCHMARK(BM_PowLanes_VsSingleHash)->DenseRange(1, POW_MAX_LANES)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PowLanes_VsSingleHash)
    ->DenseRange(1, POW_MAX_LANES)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Threads(2);

// ---- Signatures, hashing and key stretching ----

const uint8_t SEED[32] = {0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60};
const uint8_t SIGHASH[32] = {0x42};  // the system signs and verifies 32-byte signature hashes

void BM_Ed25519_PublicKey(benchmark::State& state) {
  uint8_t pub[32];
  for (auto _ : state) {
    ed25519_public_key(pub, SEED);
    benchmark::DoNotOptimize(pub);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519_PublicKey)->Unit(benchmark::kMicrosecond);

void BM_Ed25519_Sign(benchmark::State& state) {
  const KeyPair kp(SEED);
  uint8_t sig[64];
  for (auto _ : state) {
    ed25519_sign(sig, kp.seed.data(), kp.public_key.data(), SIGHASH, sizeof SIGHASH);
    benchmark::DoNotOptimize(sig);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519_Sign)->Unit(benchmark::kMicrosecond);

void BM_Ed25519_Verify(benchmark::State& state) {
  const KeyPair kp(SEED);
  uint8_t sig[64];
  ed25519_sign(sig, kp.seed.data(), kp.public_key.data(), SIGHASH, sizeof SIGHASH);
  for (auto _ : state) {
    bool ok = ed25519_verify(sig, kp.public_key.data(), SIGHASH, sizeof SIGHASH);
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("signature did not verify");
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519_Verify)->Unit(benchmark::kMicrosecond);

#ifdef KALTO_BENCH_LIBSODIUM
// The same three operations through libsodium, and ours against theirs in one loop: each iteration times a batch
// of ours and a batch of theirs back to back on this thread's CPU clock, so load from other processes falls on
// both alike. "speed_ratio" is their time over ours: 1.0 or more means ours is at least as fast.

struct SodiumKeys {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  SodiumKeys() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_seed_keypair(pk, sk, SEED);
  }
};

void BM_Libsodium_PublicKey(benchmark::State& state) {
  SodiumKeys keys;
  for (auto _ : state) {
    crypto_sign_seed_keypair(keys.pk, keys.sk, SEED);
    benchmark::DoNotOptimize(keys.pk);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Libsodium_PublicKey)->Unit(benchmark::kMicrosecond);

void BM_Libsodium_Sign(benchmark::State& state) {
  SodiumKeys keys;
  unsigned char sig[crypto_sign_BYTES];
  for (auto _ : state) {
    crypto_sign_detached(sig, nullptr, SIGHASH, sizeof SIGHASH, keys.sk);
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Libsodium_Sign)->Unit(benchmark::kMicrosecond);

void BM_Libsodium_Verify(benchmark::State& state) {
  SodiumKeys keys;
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, SIGHASH, sizeof SIGHASH, keys.sk);
  for (auto _ : state) {
    bool ok = crypto_sign_verify_detached(sig, SIGHASH, sizeof SIGHASH, keys.pk) == 0;
    benchmark::DoNotOptimize(ok);
    if (!ok) state.SkipWithError("signature did not verify");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Libsodium_Verify)->Unit(benchmark::kMicrosecond);

template <typename Ours, typename Theirs>
void compare_with_libsodium(benchmark::State& state, Ours ours, Theirs theirs) {
  constexpr int BATCH = 16;
  double ours_s = 0, theirs_s = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    for (int i = 0; i < BATCH; ++i) ours();
    const double t1 = thread_cpu_seconds();
    for (int i = 0; i < BATCH; ++i) theirs();
    const double t2 = thread_cpu_seconds();
    ours_s += t1 - t0;
    theirs_s += t2 - t1;
  }
  const double calls = static_cast<double>(state.iterations()) * BATCH;
  state.counters["ours_us"] = 1e6 * ours_s / calls;
  state.counters["libsodium_us"] = 1e6 * theirs_s / calls;
  state.counters["speed_ratio"] = theirs_s / ours_s;
}

void BM_Ed25519_VsLibsodium_PublicKey(benchmark::State& state) {
  SodiumKeys keys;
  uint8_t pub[32];
  compare_with_libsodium(
      state,
      [&] {
        ed25519_public_key(pub, SEED);
        benchmark::DoNotOptimize(pub);
      },
      [&] {
        crypto_sign_seed_keypair(keys.pk, keys.sk, SEED);
        benchmark::DoNotOptimize(keys.pk);
      });
}
BENCHMARK(BM_Ed25519_VsLibsodium_PublicKey)->Unit(benchmark::kMicrosecond);

void BM_Ed25519_VsLibsodium_Sign(benchmark::State& state) {
  SodiumKeys keys;
  const KeyPair kp(SEED);
  uint8_t sig[64];
  compare_with_libsodium(
      state,
      [&] {
        ed25519_sign(sig, kp.seed.data(), kp.public_key.data(), SIGHASH, sizeof SIGHASH);
        benchmark::DoNotOptimize(sig);
      },
      [&] {
        crypto_sign_detached(sig, nullptr, SIGHASH, sizeof SIGHASH, keys.sk);
        benchmark::DoNotOptimize(sig);
      });
}
BENCHMARK(BM_Ed25519_VsLibsodium_Sign)->Unit(benchmark::kMicrosecond);

void BM_Ed25519_VsLibsodium_Verify(benchmark::State& state) {
  SodiumKeys keys;
  const KeyPair kp(SEED);
  uint8_t sig[64];
  ed25519_sign(sig, kp.seed.data(), kp.public_key.data(), SIGHASH, sizeof SIGHASH);
  bool all_ok = true;
  compare_with_libsodium(
      state, [&] { all_ok &= ed25519_verify(sig, kp.public_key.data(), SIGHASH, sizeof SIGHASH); },
      [&] { all_ok &= crypto_sign_verify_detached(sig, SIGHASH, sizeof SIGHASH, keys.pk) == 0; });
  if (!all_ok) state.SkipWithError("signature did not verify");
}
BENCHMARK(BM_Ed25519_VsLibsodium_Verify)->Unit(benchmark::kMicrosecond);
#endif

// ---- A full block's signatures: eight at a time against one at a time ----

// The 4,291 signatures of a full block of payments, verified with ed25519_verify_batch (vector lanes where the
// processor has them) and with ed25519_verify one by one, alternately on this thread's processor clock. "speedup"
// is the serial time over the batch time; "identical" is 1 when every verdict agreed.
void BM_FullBlockSignatures_BatchVsSerial(benchmark::State& state) {
  std::vector<Ed25519Check> checks;
  const Block& b = full_block().block;
  std::vector<Hash32> digests;
  digests.reserve(b.txs.size());
  for (size_t t = 1; t < b.txs.size(); ++t) {
    digests.push_back(signing_digest(b.txs[t]));
    const std::vector<uint8_t>& unlock = b.txs[t].inputs[0].unlock;
    checks.push_back({unlock.data(), unlock.data() + 64, digests.back().data(), digests.back().size()});
  }
  // One in ten signatures spoiled, so the verdicts compared are not all the same.
  std::vector<std::vector<uint8_t>> spoiled;
  for (size_t i = 0; i < checks.size(); i += 10) {
    spoiled.emplace_back(checks[i].sig64, checks[i].sig64 + 64);
    spoiled.back()[i % 64] ^= 0x20;
    checks[i].sig64 = spoiled.back().data();
  }
  std::vector<uint8_t> batch(checks.size()), serial(checks.size());
  double batch_s = 0, serial_s = 0;
  bool identical = true;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    ed25519_verify_batch(checks.data(), checks.size(), batch.data());
    const double t1 = thread_cpu_seconds();
    for (size_t i = 0; i < checks.size(); ++i) {
      serial[i] = ed25519_verify(checks[i].sig64, checks[i].pub32, checks[i].msg, checks[i].len) ? 1 : 0;
    }
    const double t2 = thread_cpu_seconds();
    batch_s += t1 - t0;
    serial_s += t2 - t1;
    identical = identical && batch == serial;
  }
  state.counters["signatures"] = static_cast<double>(checks.size());
  state.counters["batch_ms"] = 1e3 * batch_s / static_cast<double>(state.iterations());
  state.counters["serial_ms"] = 1e3 * serial_s / static_cast<double>(state.iterations());
  state.counters["speedup"] = serial_s / batch_s;
  state.counters["identical"] = identical ? 1 : 0;
  state.counters["vector_lanes"] = ed25519_batch_vectorized() ? ED25519_BATCH_LANES : 1;
}
BENCHMARK(BM_FullBlockSignatures_BatchVsSerial)->Unit(benchmark::kMillisecond)->Iterations(5);

// The figure: accepting the full block on one core (a check pool of one worker) with the signature cache
// empty, its signatures verified eight at a time against one at a time (the batch forced serial), alternately on
// this thread's processor clock. Both must accept the block.
void BM_FullBlockAccept_OneCore_BatchVsSerial(benchmark::State& state) {
  const FullBlock& fb = full_block();
  CheckPool one(1);
  PowScratchpad pad;
  std::string reason;
  double batch_s = 0, serial_s = 0;
  for (auto _ : state) {
    for (bool serial : {false, true}) {
      state.PauseTiming();
      ChainState c = fb.base;
      c.set_check_pool(&one);
      sig_cache().clear();
      ed25519_detail::force_serial(serial);
      state.ResumeTiming();
      const double t0 = thread_cpu_seconds();
      const bool accepted =
          c.accept_block(fb.block, pad, static_cast<int64_t>(regtest_params().genesis_time) + 3600, &reason);
      const double t1 = thread_cpu_seconds();
      ed25519_detail::force_serial(false);
      if (!accepted) {
        state.SkipWithError(reason.c_str());
        return;
      }
      (serial ? serial_s : batch_s) += t1 - t0;
    }
  }
  state.counters["txs"] = static_cast<double>(fb.block.txs.size() - 1);
  state.counters["batch_ms"] = 1e3 * batch_s / static_cast<double>(state.iterations());
  state.counters["serial_ms"] = 1e3 * serial_s / static_cast<double>(state.iterations());
  state.counters["speedup"] = serial_s / batch_s;
}
BENCHMARK(BM_FullBlockAccept_OneCore_BatchVsSerial)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Blake2b256_88Bytes(benchmark::State& state) {
  uint8_t out[32];
  for (auto _ : state) {
    blake2b(out, 32, header_bytes, sizeof header_bytes);
    benchmark::DoNotOptimize(out);
  }
  state.counters["ops/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Blake2b256_88Bytes);

void BM_Pbkdf2_200000Iterations(benchmark::State& state) {
  const uint8_t pass[] = "correct horse battery staple";
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  uint8_t out[64];
  for (auto _ : state) {
    pbkdf2_hmac_sha512(out, pass, sizeof pass - 1, salt, sizeof salt, 200000);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_Pbkdf2_200000Iterations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
