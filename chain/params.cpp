/*
 * Defines the networks' parameters and the arithmetic built on them: compact bits to 256-bit
 * targets and back, the retarget, the subsidy and the genesis blocks. Targets and ids are
 * little-endian numbers, with byte 31 the most significant. The retarget expands each block's
 * bits, averages and scales the targets in 32-bit limbs, then compresses the result. Genesis
 * blocks are built on first use and cached per network, so the references handed out stay valid
 * while the program runs.
 */
#include "chain/params.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "crypto/pow.h"

namespace {

ChainParams make_mainnet() {
  ChainParams p;
  p.name = "mainnet";
  p.magic = 0x51583031;
  p.pow_limit = Hash32{};
  // The limit is 0x80 x 256^30 = 2^247, so about one hash in 512 meets it.
  p.pow_limit[30] = 0x80;
  p.genesis_time = 1'735'689'600;
  p.coinbase_maturity = 100;
  p.target_spacing = 300;
  p.retarget_window = 60;
  p.median_time_span = 11;
  p.max_future_drift = 7200;
  // No public seed exists yet; the reserved .invalid domain guarantees the name never resolves to a stranger.
  p.seeds = {"seed.kalto.invalid:9333"};
  // Ids of the launch chain in data/mainnet-launch.chain.dat (blocks 1 to 100, all paying the zero address).
  p.checkpoints = {
      {50, "0036d276470e85388e9d54b3015db525b599104b057e54212218c232b6c99938"},
      {100, "007597afab2d66fd0475302da0082c9362d293b9ac11283d65b1f518fc2394c0"},
  };
  return p;
}

ChainParams make_regtest() {
  ChainParams p;
  p.name = "regtest";
  p.magic = 0x51585254;
  p.pow_limit = Hash32{};
  p.pow_limit[31] = 0x0F;
  p.genesis_time = 1'735'689'600;
  p.coinbase_maturity = 10;
  p.target_spacing = 60;
  p.retarget_window = 12;
  p.median_time_span = 11;
  p.max_future_drift = 7200;
  return p;
}

// 256-bit unsigned arithmetic on eight 32-bit little-endian limbs, enough for the retarget.
using U256 = std::array<uint32_t, 8>;

U256 to_u256(const Hash32& h) {
  U256 v{};
  for (int i = 0; i < 8; ++i) {
    v[i] = static_cast<uint32_t>(h[4 * i]) | static_cast<uint32_t>(h[4 * i + 1]) << 8 |
           static_cast<uint32_t>(h[4 * i + 2]) << 16 | static_cast<uint32_t>(h[4 * i + 3]) << 24;
  }
  return v;
}

Hash32 from_u256(const U256& v) {
  Hash32 h;
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) h[4 * i + j] = static_cast<uint8_t>(v[i] >> (8 * j));
  }
  return h;
}

// Carries beyond 256 bits are dropped.
void add_to(U256& acc, const U256& x) {
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t s = static_cast<uint64_t>(acc[i]) + x[i] + carry;
    acc[i] = static_cast<uint32_t>(s);
    carry = s >> 32;
  }
}

// Requires: d != 0.
U256 div_small(const U256& x, uint32_t d) {
  U256 q{};
  uint64_t rem = 0;
  for (int i = 7; i >= 0; --i) {
    // Long division from the top limb down. The remainder stays below d, so cur fits 64 bits and
    // each quotient digit fits 32.
    uint64_t cur = rem << 32 | x[i];
    q[i] = static_cast<uint32_t>(cur / d);
    rem = cur % d;
  }
  return q;
}

// Product modulo 2^256.
U256 mul_small(const U256& x, uint32_t m) {
  U256 r{};
  uint64_t carry = 0;
  for (int i = 0; i < 8; ++i) {
    uint64_t p = static_cast<uint64_t>(x[i]) * m + carry;
    r[i] = static_cast<uint32_t>(p);
    carry = p >> 32;
  }
  return r;
}

bool is_zero(const U256& x) {
  return std::all_of(x.begin(), x.end(), [](uint32_t w) { return w == 0; });
}

}  // namespace

const ChainParams& mainnet_params() {
  static const ChainParams p = make_mainnet();
  return p;
}

const ChainParams& regtest_params() {
  static const ChainParams p = make_regtest();
  return p;
}

const ChainParams& network_for(const char* quorix_net) {
  const bool regtest = quorix_net != nullptr && std::strcmp(quorix_net, "regtest") == 0;
  return regtest ? regtest_params() : mainnet_params();
}

Hash32 compact_to_target(uint32_t bits) {
  Hash32 t{};
  uint32_t e = bits >> 24;
  uint32_t m = bits & 0x7FFFFF;  // the 0x800000 bit is ignored, so no target is negative
  if (e <= 3) {
    // Small exponents push low mantissa bytes out: 0x02123400 has e = 2, so 0x123400 becomes
    // 0x1234.
    m >>= 8 * (3 - e);
    t[0] = static_cast<uint8_t>(m);
    t[1] = static_cast<uint8_t>(m >> 8);
    t[2] = static_cast<uint8_t>(m >> 16);
    return t;
  }
  // Each mantissa byte is written only if its index is below 32. At e = 33 the top byte is
  // dropped, and from e = 35 the target is zero.
  if (e <= 34) t[e - 3] = static_cast<uint8_t>(m);
  if (e <= 33) t[e - 2] = static_cast<uint8_t>(m >> 8);
  if (e <= 32) t[e - 1] = static_cast<uint8_t>(m >> 16);
  return t;
}

uint32_t target_to_compact(const Hash32& target) {
  int i = 31;
  while (i > 0 && target[i] == 0) --i;
  uint32_t m = static_cast<uint32_t>(target[i]) << 16;
  if (i >= 1) m |= static_cast<uint32_t>(target[i - 1]) << 8;
  if (i >= 2) m |= target[i - 2];
  uint32_t exponent = static_cast<uint32_t>(i) + 1;
  // A set top bit would be lost on decoding, so the mantissa gives up its low byte and the
  // exponent rises by one. The mainnet limit has i = 30 and m = 0x800000, which becomes
  // 0x20008000. Dropped bytes only ever lower the target.
  if (m & 0x800000) {
    m >>= 8;
    exponent = static_cast<uint32_t>(i) + 2;
  }
  return exponent << 24 | (m & 0x7FFFFF);
}

double target_to_double(const Hash32& value) {
  double x = value[31];
  for (int i = 30; i >= 0; --i) x = x * 256.0 + value[i];
  return x;
}

double difficulty(const ChainParams& p, uint32_t bits) {
  return target_to_double(p.pow_limit) / std::max(1.0, target_to_double(compact_to_target(bits)));
}

double expected_hashes(uint32_t bits) {
  // The floor of 1.0 keeps a zero target from dividing by zero.
  return std::ldexp(1.0, 256) / std::max(1.0, target_to_double(compact_to_target(bits)));
}

bool meets_target(const Hash32& id, const Hash32& target) { return !hash_less(target, id); }

bool check_pow(const Hash32& id, uint32_t bits) { return meets_target(id, compact_to_target(bits)); }

Amount block_subsidy(uint64_t height) {
  if (height >= SUBSIDY_END_HEIGHT) return 0;
  return INITIAL_SUBSIDY >> (height / HALVING_INTERVAL);
}

// The window runs newest first and must hold at least n + 1 entries, as each solve time needs the
// parent's time. The newest solve time weighs n and the oldest 1. On mainnet the weights sum to
// 1830, so k = 300 x 1830 = 549000; blocks exactly on schedule give w = k and keep the average
// target, while solve times of 600 double it.
uint32_t retarget(const ChainParams& p, const std::vector<TimeBits>& window) {
  const int64_t n = p.retarget_window;
  const int64_t t = static_cast<int64_t>(p.target_spacing);
  uint64_t w = 0;
  U256 sum{};
  for (int64_t i = 0; i < n; ++i) {
    // Wrapping subtraction then a signed view: a child older than its parent counts as 1 second, never as a
    // huge unsigned gap.
    int64_t s = static_cast<int64_t>(window[i].time - window[i + 1].time);
    s = std::clamp<int64_t>(s, 1, 6 * t);
    w += static_cast<uint64_t>(n - i) * static_cast<uint64_t>(s);
    add_to(sum, to_u256(compact_to_target(window[i].bits)));
  }
  if (w == 0) w = 1;
  U256 avg = div_small(sum, static_cast<uint32_t>(n));
  uint32_t k = static_cast<uint32_t>(t * n * (n + 1) / 2);
  // Dividing by k before multiplying keeps the product within 256 bits: w is at most 6 x k, so the
  // result is at most six times the average. Multiplying first could wrap and yield a wrong
  // target.
  U256 next = mul_small(div_small(avg, k), static_cast<uint32_t>(w));
  if (is_zero(next)) next[0] = 1;
  Hash32 result = from_u256(next);
  if (hash_less(p.pow_limit, result)) result = p.pow_limit;
  return target_to_compact(result);
}

int64_t median_of_times(std::vector<int64_t> times) {
  std::sort(times.begin(), times.end());
  // An even count yields the upper middle value: index 2 of 4. The list must not be empty.
  return times[times.size() / 2];
}

Block make_genesis(const ChainParams& p, PowScratchpad& pad, Hash32* id) {
  Block b;
  b.txs.push_back(make_coinbase(0, INITIAL_SUBSIDY, std::vector<uint8_t>(32, 0)));
  b.header.version = 1;
  b.header.prev = Hash32{};
  b.header.merkle_root = txid(b.txs[0]);
  b.header.time = p.genesis_time;
  b.header.bits = target_to_compact(p.pow_limit);
  // The nonce is fixed, not searched for, so nothing here makes the id meet bits.
  b.header.nonce = 0;
  if (id != nullptr) *id = block_id(b.header, pad);
  return b;
}

namespace {

struct GenesisCache {
  std::once_flag once;
  Block block;
  Hash32 id{};
};

// The cache of a network that is neither mainnet nor regtest, keyed by what its genesis is made of.
GenesisCache& other_genesis_cache(const ChainParams& p) {
  static std::mutex lock;
  static std::map<std::pair<uint64_t, Hash32>, std::unique_ptr<GenesisCache>, std::less<>> caches;
  // The lock covers only the map; the slow hashing happens later under the entry's own once flag.
  std::lock_guard<std::mutex> hold(lock);
  std::unique_ptr<GenesisCache>& c = caches[{p.genesis_time, p.pow_limit}];
  if (!c) c = std::make_unique<GenesisCache>();
  return *c;
}

GenesisCache& genesis_cache(const ChainParams& params) {
  static GenesisCache mainnet;
  static GenesisCache regtest;
  const ChainParams* p = &params;
  // Networks are told apart by address, so a copy of the mainnet parameters gets an entry in the
  // map instead.
  GenesisCache& c = p == &regtest_params() ? regtest : p == &mainnet_params() ? mainnet : other_genesis_cache(params);
  // Concurrent first callers wait here until both block and id are filled.
  std::call_once(c.once, [&c, p] {
    PowScratchpad pad;
    c.block = make_genesis(*p, pad, &c.id);
  });
  return c;
}

}  // namespace

const Block& genesis_block(const ChainParams& p) { return genesis_cache(p).block; }
const Hash32& genesis_id(const ChainParams& p) { return genesis_cache(p).id; }
