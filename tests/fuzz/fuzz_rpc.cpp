// One RPC request text as the node receives it in a frame. The split into command and argument loses nothing; the
// argument readers (hex, ids, counts, block queries) never crash and agree with their stated rules; hex round trips
// to lowercase; a transaction or block in hex round trips like one from a peer; and the whole request, dispatched
// on a short regtest chain, always gets one of the three reply shapes (getpeerinfo's JSON is an array). submit is
// read but not dispatched: it hashes a header per request and could grow the chain, making later inputs depend on
// earlier ones.
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/rpc_commands.h"
#include "node/explorer.h"
#include "node/rpc_server.h"
#include "tests/fuzz/fixture.h"
#include "tests/fuzz/fuzz.h"
#include "tests/network.h"

namespace {

NodeState& node() {
  static NodeState* state = [] {
    select_network("regtest");
    auto* s = new NodeState(params());
    build_fixture_chain(&s->chain);
    return s;
  }();
  return *state;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool all_hex(std::string_view s) {
  for (char c : s) {
    if (!is_hex_digit(c)) return false;
  }
  return true;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void check_split(std::string_view text, const RpcRequest& req) {
  const size_t space = text.find(' ');
  if (space == std::string_view::npos) {
    FUZZ_CHECK(req.command == text && req.argument.empty(), "a request without a space is not all command");
    return;
  }
  FUZZ_CHECK(req.command == text.substr(0, space), "command is not everything before the first space");
  FUZZ_CHECK(req.argument == text.substr(space + 1), "argument is not everything after the first space");
}

void check_argument_readers(std::string_view arg) {
  const bool hex_text = arg.size() % 2 == 0 && all_hex(arg);
  const auto bytes = hex_decode(arg);
  FUZZ_CHECK(bytes.has_value() == hex_text, "hex_decode disagrees with even length and hex digits");
  if (bytes) {
    FUZZ_CHECK(bytes->size() == arg.size() / 2, "hex_decode gave the wrong number of bytes");
    FUZZ_CHECK(hex_encode(*bytes) == lowercase(arg), "hex_encode(hex_decode(x)) is not x in lowercase");
  }

  const auto id = hash_from_hex(arg);
  FUZZ_CHECK(id.has_value() == (arg.size() == 64 && hex_text), "hash_from_hex disagrees with 64 hex digits");
  if (id) FUZZ_CHECK(hash_hex(*id) == lowercase(arg), "hash_hex(hash_from_hex(x)) is not x in lowercase");

  const std::string arg_text(arg);
  const int count = recent_block_count(arg_text);
  FUZZ_CHECK(count >= 1 && count <= 50, "recent_block_count out of 1..50");

  const BlockQuery q = parse_block_query(arg_text);
  if (id) {
    FUZZ_CHECK(q.kind == BlockQuery::Kind::ById && q.id == *id, "an id text is not read as a block id");
  } else if (q.kind == BlockQuery::Kind::ByHeight) {
    // The whole argument must be the number: a zero byte would hide whatever follows it from strtoull.
    FUZZ_CHECK(arg_text.find('\0') == std::string::npos, "a height with a zero byte inside was taken");
    char* end = nullptr;
    errno = 0;
    const unsigned long long h = std::strtoull(arg_text.c_str(), &end, 10);
    FUZZ_CHECK(end == arg_text.c_str() + arg_text.size() && h == q.height, "a height is not the whole argument");
  } else {
    FUZZ_CHECK(q.kind == BlockQuery::Kind::Bad, "an argument that is not an id was read as one");
  }
}

}  // namespace

// The fixture chain takes a few dozen proof-of-work hashes, seconds under the sanitizers: built here, it is not
// charged to the first input's time limit.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  node();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  NodeState& state = node();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const RpcRequest req = split_request(text);
  check_split(text, req);
  check_argument_readers(req.argument);

  if (req.command == "sendtx" || req.command == "submit") {
    if (const auto bytes = hex_decode(req.argument)) {
      if (req.command == "sendtx") {
        check_tx_bytes(bytes->data(), bytes->size());
      } else {
        check_block_bytes(bytes->data(), bytes->size());
      }
    }
  }
  if (req.command == "submit") return 0;

  const bool known = find_rpc_command(req.command) != nullptr;
  const std::string reply = handle_rpc_request(state, text);
  // Every fixture coin is an immature coinbase, so nothing can enter the pool; an accepted sendtx would also have
  // written mempool.dat into the working folder.
  FUZZ_CHECK(state.mempool.txs.empty(), "sendtx pooled a transaction that spends nothing spendable");
  if (!known) {
    FUZZ_CHECK(reply == "ERR unknown command", "an unknown command got another reply");
  } else {
    FUZZ_CHECK(starts_with(reply, "OK ") || starts_with(reply, "ERR ") || starts_with(reply, "{") ||
                   (req.command == "getpeerinfo" && starts_with(reply, "[")),
               "a reply is neither OK, ERR nor JSON");
    FUZZ_CHECK(reply != "ERR unknown command", "a known command was not found");
  }
  return 0;
}
