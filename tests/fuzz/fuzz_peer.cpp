// The bytes a peer sends: a stream of frames, each payload read by the decoder of its type exactly as the node's
// message loop would. Frames: the length check and a byte-exact re-encoding. MSG_VERSION and MSG_GETBLOCKS: fixed
// records that fail exactly when too short and re-encode to their first bytes. MSG_ADDR: at most 500 entries,
// delivered in order with the fields the bytes hold, and every host the node would learn survives its trip through
// peers.dat. MSG_TX and MSG_BLOCK: the record round trips.
#include <cstring>
#include <set>

#include "net/frame.h"
#include "net/messages.h"
#include "node/addr_book.h"
#include "tests/fuzz/fuzz.h"

namespace {

// More frames than this in one input add nothing that one frame after another does not already cover.
constexpr int kMaxFrames = 32;

uint64_t le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

void check_fixed(const std::vector<uint8_t>& payload, size_t need, bool threw, const std::vector<uint8_t>& again) {
  FUZZ_CHECK(threw == (payload.size() < need), "a fixed-size record failed other than exactly when too short");
  if (!threw) FUZZ_CHECK(same_bytes(again, payload.data(), need), "a fixed-size record does not re-encode");
}

void check_version(const std::vector<uint8_t>& payload) {
  VersionMessage v;
  bool threw = false;
  try {
    v = decode_version(payload);
  } catch (const ReaderError&) {
    threw = true;
  }
  check_fixed(payload, VERSION_PAYLOAD_BYTES, threw, threw ? std::vector<uint8_t>() : encode_version(v));
}

void check_getblocks(const std::vector<uint8_t>& payload) {
  uint64_t start = 0;
  bool threw = false;
  try {
    start = decode_getblocks(payload);
  } catch (const ReaderError&) {
    threw = true;
  }
  check_fixed(payload, 8, threw, threw ? std::vector<uint8_t>() : encode_getblocks(start));
}

bool host_is_plain(const std::string& host) {
  if (host.empty() || host.size() > MAX_HOST_BYTES) return false;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F || c == ':') return false;
  }
  return true;
}

void check_addr(const std::vector<uint8_t>& payload) {
  std::vector<AddrEntry> entries;
  bool threw = false;
  try {
    decode_addr(payload, [&](const AddrEntry& e) { entries.push_back(e); });
  } catch (const ReaderError&) {
    threw = true;
  }

  Grammar g(payload.data(), payload.size());
  uint64_t n = 0;
  bool whole = g.count(&n);
  const size_t listed = n < MAX_ADDR_READ ? static_cast<size_t>(n) : MAX_ADDR_READ;
  size_t complete = 0;
  for (size_t i = 0; whole && i < listed; ++i) {
    uint64_t len = 0;
    whole = g.count(&len) && g.skip(static_cast<size_t>(len)) && g.skip(2);
    if (!whole) break;
    FUZZ_CHECK(complete < entries.size(), "an entry the payload holds was not delivered");
    const AddrEntry& e = entries[complete];
    const size_t host_at = g.pos() - 2 - len;
    FUZZ_CHECK(e.host.size() == len && std::memcmp(e.host.data(), payload.data() + host_at, len) == 0,
               "delivered host differs from the payload's");
    FUZZ_CHECK(e.port == le(payload.data() + g.pos() - 2, 2), "delivered port differs from the payload's");
    ++complete;
  }
  FUZZ_CHECK(threw == !whole, "decode_addr failed other than exactly when an entry is cut short");
  FUZZ_CHECK(entries.size() == complete, "decode_addr delivered more entries than it read whole");
  if (whole && n <= MAX_ADDR_READ && g.minimal()) {
    FUZZ_CHECK(same_bytes(encode_addr(entries), payload.data(), g.pos()), "an address list does not re-encode");
  }

  for (const AddrEntry& e : entries) {
    FUZZ_CHECK(gossip_host_ok(e.host) == host_is_plain(e.host), "gossip_host_ok disagrees with its own rule");
    if (e.port == 0 || !gossip_host_ok(e.host)) continue;
    // The node stores "host:port" lines and splits them again on the next start; a learned address must come
    // back from that unchanged.
    const std::string a = e.host + ":" + std::to_string(e.port);
    const auto [host, port] = split_address(a);
    FUZZ_CHECK(host == e.host && port == e.port, "a learned address does not split back into host and port");
    const std::vector<std::string> lines = parse_peers_text(format_peers_text(std::set<std::string>{a}));
    FUZZ_CHECK(lines.size() == 1 && lines[0] == a, "a learned address does not survive peers.dat");
  }
}

void check_payload(const Frame& f) {
  switch (f.type) {
    case MSG_VERSION:
      check_version(f.payload);
      break;
    case MSG_GETBLOCKS:
      check_getblocks(f.payload);
      break;
    case MSG_ADDR:
      check_addr(f.payload);
      break;
    case MSG_TX:
      check_tx_bytes(f.payload.data(), f.payload.size());
      break;
    case MSG_BLOCK:
      check_block_bytes(f.payload.data(), f.payload.size());
      break;
    default:  // MSG_GETADDR and unknown types carry nothing the node reads
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  const ReadExact read_exact = [&](uint8_t* out, size_t n) {
    if (n > size - pos) return false;
    if (n > 0) std::memcpy(out, data + pos, n);
    pos += n;
    return true;
  };
  for (int i = 0; i < kMaxFrames && pos < size; ++i) {
    const size_t start = pos;
    const size_t left = size - start;
    const uint32_t length = left >= 4 ? static_cast<uint32_t>(le(data + start, 4)) : 0;
    const bool length_ok = left >= 4 && length >= 1 && length <= MAX_PAYLOAD + 1;
    FUZZ_CHECK(!(left >= 4) || frame_length_ok(length) == length_ok, "frame_length_ok disagrees with 1..MAX+1");
    Frame f;
    const bool ok = read_frame(read_exact, &f);
    FUZZ_CHECK(ok == (length_ok && left - 4 >= length), "read_frame's result disagrees with the bytes at hand");
    if (left >= 4 && !length_ok) {
      FUZZ_CHECK(pos - start == 4, "read_frame read past a refused length field");
    }
    if (!ok) break;
    FUZZ_CHECK(same_bytes(encode_frame(f.type, f.payload), data + start, pos - start),
               "a frame does not re-encode to its bytes");
    check_payload(f);
  }
  return 0;
}
