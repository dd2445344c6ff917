// The node's getutxos reply as the wallet program reads it. Never crashes, takes exactly the replies the codec
// decodes whose amounts add up without wrapping, leaves the summary alone otherwise, and the coinbase maturity only
// moves amounts between available and pending: the height and the total do not depend on it. Whatever the codec
// takes re-encodes to the same bytes.
#include "net/getutxos.h"
#include "tests/fuzz/fuzz.h"
#include "wallet_app/node_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string reply(reinterpret_cast<const char*>(data), size);
  UtxosReply decoded;
  std::string reason;
  const UtxosDecode verdict = decode_getutxos(reply, &decoded, &reason);
  if (verdict == UtxosDecode::Ok) {
    FUZZ_CHECK(encode_getutxos(decoded.height, decoded.coins) == reply, "a decoded reply re-encodes differently");
  } else {
    FUZZ_CHECK(!reason.empty() || reply == "ERR ", "a refused reply came without a reason");
  }
  UtxoSummary now{7, 8, 9};
  const bool ok = parse_utxos_reply(reply, 0, &now);
  Amount total = 0;
  bool sums = true;
  for (const AddressCoin& c : decoded.coins) sums = sums && !__builtin_add_overflow(total, c.amount, &total);
  FUZZ_CHECK(ok == (verdict == UtxosDecode::Ok && sums), "parse_utxos_reply took or refused the wrong replies");
  if (!ok) {
    FUZZ_CHECK(now.height == 7 && now.available == 8 && now.pending == 9, "a refused reply changed the summary");
    return 0;
  }
  for (uint64_t maturity : {uint64_t{1}, uint64_t{100}, UINT64_MAX}) {
    UtxoSummary later;
    FUZZ_CHECK(parse_utxos_reply(reply, maturity, &later), "a reply taken once was refused later");
    FUZZ_CHECK(later.height == now.height, "the height depends on the maturity");
    FUZZ_CHECK(later.available + later.pending == now.available + now.pending,
               "the total of the entries depends on the maturity");
  }
  return 0;
}
