// The getutxos reply of the node's RPC port and its one codec: the node writes it, the wallet program and the
// explorer read it. "OK <tip height> <count>", then " <txid>:<index>:<amount>:<height>:<coinbase>" per coin: the
// txid in 64 lowercase hex digits as hash_hex writes it, the numbers in plain decimal without leading zeros, the
// index within 32 bits, coinbase 1 or 0. A node that refuses the request answers "ERR <reason>" instead.
// The reader takes exactly the texts the writer can produce, so whatever it takes re-encodes to the same bytes;
// anything else is refused with a reason and leaves the caller's reply alone. Neither side throws but for lack
// of memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain/primitives.h"

// One unspent coin locked to the address asked about.
struct AddressCoin {
  OutPoint out;
  Amount amount = 0;
  uint64_t height = 0;  // of the block that created it
  bool coinbase = false;
};

struct UtxosReply {
  uint64_t height = 0;  // the node's tip
  std::vector<AddressCoin> coins;
};

// "OK <height> <count>", the start of a reply listing count coins.
std::string getutxos_head(uint64_t height, uint64_t count);
// Appends one coin's " txid:index:amount:height:coinbase".
void append_getutxos_coin(std::string& out, const OutPoint& coin, Amount amount, uint64_t height, bool coinbase);

// The reply for the tip height and the coins, in their order. Coins is any range of records with the members of
// AddressCoin (the node passes its index's own records, so a reply of many thousands copies none of them).
template <typename Coins>
std::string encode_getutxos(uint64_t height, const Coins& coins) {
  std::string out = getutxos_head(height, coins.size());
  out.reserve(out.size() + coins.size() * 100);  // a reply may list many thousands: no reallocation per coin
  for (const auto& c : coins) append_getutxos_coin(out, c.out, c.amount, c.height, c.coinbase);
  return out;
}

enum class UtxosDecode {
  Ok,         // *out holds the reply
  Refused,    // the node answered "ERR <reason>": *reason is the text after "ERR "
  Malformed,  // no text encode_getutxos can write: *reason says what is wrong with it
};

// Reads reply into *out. On anything but Ok, *out is left as it was and *reason is set; on Ok *reason is left alone.
// Malformed covers a reply without "OK ", a count that disagrees with the entries, a field missing, extra or out
// of its range, a number with a sign or a leading zero, a txid in capitals or of another length, and any white
// space other than single spaces between items.
[[nodiscard]] UtxosDecode decode_getutxos(std::string_view reply, UtxosReply* out, std::string* reason);
