// The constants of the two networks (mainnet, regtest) and the consensus arithmetic built on them: compact targets,
// difficulty, proof-of-work check, subsidy, the retarget formula and the genesis block. Nothing here fails.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chain/primitives.h"

constexpr size_t MAX_BLOCK_SIZE = 1'000'000;
constexpr size_t MAX_TX_SIZE = 100'000;
constexpr Amount INITIAL_SUBSIDY = 5'000'000'000;
constexpr uint64_t HALVING_INTERVAL = 210'000;
constexpr uint64_t SUBSIDY_END_HEIGHT = 13'440'000;

struct ChainParams {
  std::string name;
  uint32_t magic;
  Hash32 pow_limit;  // 256-bit LE target
  uint64_t genesis_time;
  uint64_t coinbase_maturity;
  uint64_t target_spacing;
  int32_t retarget_window;
  int32_t median_time_span;
  uint64_t max_future_drift;
  std::vector<std::string> seeds;                // "host:port"
  std::map<uint64_t, std::string> checkpoints;  // height -> hash_hex of the expected block id
};

const ChainParams& mainnet_params();
const ChainParams& regtest_params();

// The network a QUORIX_NET value names: regtest for exactly "regtest", mainnet for anything else or nullptr (unset).
// Pure: the programs' start-up code passes std::getenv("QUORIX_NET") and hands the result down.
const ChainParams& network_for(const char* quorix_net);

Hash32 compact_to_target(uint32_t bits);
uint32_t target_to_compact(const Hash32& target);
double target_to_double(const Hash32& value);
// pow_limit / target: 1.0 at pow_limit; also the work one block adds to its chain.
double difficulty(const ChainParams& p, uint32_t bits);
// 2^256 / target: average hashes needed to meet bits.
double expected_hashes(uint32_t bits);
// id <= target, both as 256-bit LE numbers.
[[nodiscard]] bool meets_target(const Hash32& id, const Hash32& target);
// meets_target(id, compact_to_target(bits)).
[[nodiscard]] bool check_pow(const Hash32& id, uint32_t bits);
Amount block_subsidy(uint64_t height);

// One step of the retarget: window[0] is the parent, window[i] its i-th ancestor, retarget_window + 1 entries.
// Requires: window.size() == p.retarget_window + 1. Bit-identical on every node, so the order of the integer
// operations is fixed.
struct TimeBits {
  uint64_t time;
  uint32_t bits;
};
uint32_t retarget(const ChainParams& p, const std::vector<TimeBits>& window);
// Median (upper middle for even counts) of the given times compared as signed 64-bit values.
// Requires: times is not empty.
int64_t median_of_times(std::vector<int64_t> times);

// The genesis block of p; its id (pow_hash of the header, never checked against a target) goes to *id.
Block make_genesis(const ChainParams& p, PowScratchpad& pad, Hash32* id);
// Genesis block and id of p, computed once per network with a scratchpad of its own. Mainnet and regtest have one
// each; any other ChainParams (a test's own network) is told apart by what its genesis is made of, the genesis
// time and pow_limit.
const Block& genesis_block(const ChainParams& p);
const Hash32& genesis_id(const ChainParams& p);
