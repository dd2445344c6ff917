/*
 * Writes and parses the text that lists an address's unspent coins. The writer produces a head and
 * then appends one item per coin. decode_getutxos walks the items in the same order and hands each
 * one after the height and count to decode_coin. It gathers everything in a local reply and moves
 * that to the caller only once the count matches, which is why a failure at any item leaves the
 * caller's reply untouched.
 */
#include "net/getutxos.h"

#include <charconv>
#include <optional>

#include "chain/serialize.h"
#include "util/text.h"

namespace {

// Plain decimal up to max as to_chars writes it: only "0" itself may start with a zero.
std::optional<uint64_t> canonical_number(std::string_view text, uint64_t max) {
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return read_decimal(text, 0, max);
}

// hash_from_hex also takes capitals, which the writer never produces.
bool lowercase_hex(std::string_view text) {
  for (char c : text) {
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

// One "txid:index:amount:height:coinbase" entry; the reason names the first field that is wrong.
bool decode_coin(std::string_view entry, AddressCoin* out, std::string* reason) {
  std::string_view fields[5];
  // Four cuts make five fields: each pass takes the text before the next colon and drops both, so
  // "t:0:50:7:1" ends with "1" left in entry.
  for (size_t f = 0; f < 4; ++f) {
    const size_t colon = entry.find(':');
    if (colon == std::string_view::npos) {
      *reason = "fewer than 5 fields";
      return false;
    }
    fields[f] = entry.substr(0, colon);
    entry.remove_prefix(colon + 1);
  }
  fields[4] = entry;
  // lowercase_hex does not judge length and accepts empty text, so the size is tested beside it.
  const std::optional<Hash32> txid =
      fields[0].size() == 64 && lowercase_hex(fields[0]) ? hash_from_hex(fields[0]) : std::nullopt;
  const std::optional<uint64_t> index = canonical_number(fields[1], UINT32_MAX);
  const std::optional<uint64_t> amount = canonical_number(fields[2], UINT64_MAX);
  const std::optional<uint64_t> height = canonical_number(fields[3], UINT64_MAX);
  if (!txid) {
    *reason = "txid not 64 lowercase hex digits";
  } else if (!index) {
    *reason = "index not a decimal within 32 bits";
  } else if (!amount) {
    *reason = "amount not a plain decimal";
  } else if (!height) {
    *reason = "height not a plain decimal";
  } else if (fields[4] != "0" && fields[4] != "1") {
    *reason = "coinbase flag neither 0 nor 1";  // also where a sixth field ends up
  } else {
    *out = AddressCoin{OutPoint{*txid, static_cast<uint32_t>(*index)}, *amount, *height, fields[4] == "1"};
    return true;
  }
  return false;
}

UtxosDecode malformed(std::string* reason, std::string text) {
  *reason = std::move(text);
  return UtxosDecode::Malformed;
}

}  // namespace

std::string getutxos_head(uint64_t height, uint64_t count) {
  return "OK " + std::to_string(height) + " " + std::to_string(count);
}

void append_getutxos_coin(std::string& out, const OutPoint& coin, Amount amount, uint64_t height, bool coinbase) {
  static const char digits[] = "0123456789abcdef";
  // One leading space and 64 digits fill the array with no terminator, so it is appended by its
  // size.
  char hex[65] = {' '};
  for (size_t i = 0; i < 32; ++i) {
    // The txid is stored least significant byte first, so byte 31 is written first. A byte A7
    // becomes 'a' then '7'.
    hex[1 + 2 * i] = digits[coin.txid[31 - i] >> 4];
    hex[2 + 2 * i] = digits[coin.txid[31 - i] & 15];
  }
  out.append(hex, sizeof hex);
  for (uint64_t n : {uint64_t{coin.index}, amount, height}) {
    // The colon and the 20 digits of the largest 64-bit value take 21 characters, so to_chars
    // always has room and its error code needs no check.
    char num[24] = {':'};
    const char* stop = std::to_chars(num + 1, num + sizeof num, n).ptr;
    out.append(num, static_cast<size_t>(stop - num));
  }
  out += coinbase ? ":1" : ":0";
}

UtxosDecode decode_getutxos(std::string_view reply, UtxosReply* out, std::string* reason) {
  if (reply.starts_with("ERR ")) {
    *reason = std::string(reply.substr(4));
    return UtxosDecode::Refused;
  }
  if (!reply.starts_with("OK ")) return malformed(reason, "no \"OK \" or \"ERR \" at the start");
  std::string_view rest = reply.substr(3);
  // The items between single spaces: the height, the count, then one per coin.
  UtxosReply decoded;
  // Stays empty when the reply ends after the height, which the check after the loop reports.
  std::optional<uint64_t> count;
  for (size_t item = 0;; ++item) {
    const size_t space = rest.find(' ');
    // Without a further space, find gives npos and substr takes the whole remainder as the last
    // item.
    const std::string_view text = rest.substr(0, space);
    if (text.empty()) return malformed(reason, "an empty item (spaces doubled or at an end)");
    if (item == 0) {
      const std::optional<uint64_t> height = canonical_number(text, UINT64_MAX);
      if (!height) return malformed(reason, "the tip height is not a plain decimal");
      decoded.height = *height;
    } else if (item == 1) {
      count = canonical_number(text, UINT64_MAX);
      if (!count) return malformed(reason, "the coin count is not a plain decimal");
    } else {
      // One entry more than announced fails at once, not after the reader has kept all of them.
      if (decoded.coins.size() == *count) return malformed(reason, "more coins than the count " + std::to_string(*count));
      AddressCoin coin;
      std::string why;
      if (!decode_coin(text, &coin, &why)) {
        return malformed(reason, "coin " + std::to_string(decoded.coins.size() + 1) + ": " + why);
      }
      decoded.coins.push_back(coin);
    }
    if (space == std::string_view::npos) break;
    // After a trailing space rest becomes empty, and the next pass refuses it as an empty item.
    rest.remove_prefix(space + 1);
  }
  if (!count) return malformed(reason, "the coin count is missing");
  // Only too few coins can get this far, since a surplus is refused inside the loop: a count of 2
  // with one entry fails here.
  if (decoded.coins.size() != *count) {
    return malformed(reason, std::to_string(decoded.coins.size()) + " coins where the count says " +
                                 std::to_string(*count));
  }
  *out = std::move(decoded);
  return UtxosDecode::Ok;
}
