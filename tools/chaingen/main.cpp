// quorix-chaingen: writes a chain.dat of genesis plus N blocks mined with real proof of work at chosen timestamps,
// so tests can have long chains whose difficulty stays where the timestamps put it.
//
//   quorix-chaingen <out_file> <blocks> <spacing_seconds> <address_hex> [start_time]
//
// Block h is timestamped start_time + h x spacing (start_time defaults to the genesis time) and its coinbase pays
// the subsidy to the 64-hex-digit address. The network comes from QUORIX_NET. Prints "<tip height> <tip id>".
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/chaingen/chaingen.h"
#include "chain/files.h"
#include "crypto/pow.h"
#include "util/text.h"

namespace {

bool parse_u64(std::string_view text, uint64_t* out) {
  const std::optional<uint64_t> value = read_decimal(text, 0, UINT64_MAX);
  if (value) *out = *value;
  return value.has_value();
}

int usage() {
  std::fprintf(stderr,
               "usage: quorix-chaingen <out_file> <blocks> <spacing_seconds> <address_hex> [start_time]\n"
               "  block h is timestamped start_time + h * spacing (default start_time: genesis time)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) return usage();
  const ChainParams& net = network_for(std::getenv("QUORIX_NET"));

  const std::string out_file = argv[1];
  uint64_t blocks = 0;
  uint64_t spacing = 0;
  uint64_t start = net.genesis_time;
  if (!parse_u64(argv[2], &blocks)) return usage();
  if (!parse_u64(argv[3], &spacing) || spacing == 0) {
    std::fprintf(stderr, "spacing must be a whole number of seconds, at least 1\n");
    return 2;
  }
  auto address = hex_decode(argv[4]);
  if (!address || address->size() != 32) {
    std::fprintf(stderr, "address must be 64 hexadecimal digits\n");
    return 2;
  }
  if (argc == 6 && !parse_u64(argv[5], &start)) return usage();

  PowScratchpad pad;
  if (!pad.usable()) {
    std::fprintf(stderr, "cannot allocate the proof-of-work scratchpad\n");
    return 1;
  }
  ChainState chain(net);
  std::string reason;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (!generate_blocks(&chain, blocks, start, spacing, *address, pad, now, &reason)) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return 1;
  }
  if (!save_chain(out_file, chain)) {
    std::fprintf(stderr, "failed to write %s\n", out_file.c_str());
    return 1;
  }
  std::printf("%llu %s\n", static_cast<unsigned long long>(chain.tip_height()), hash_hex(chain.tip_id()).c_str());
  return 0;
}
