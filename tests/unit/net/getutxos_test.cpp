/*
 * Pins the text form of the getutxos reply from both sides. The first test compares the encoder's
 * output with a literal string, decodes it and encodes the result again. The second feeds
 * hand-written replies to the decoder and checks the verdict, the exact reason and what is left in
 * the caller's struct. Together they hold the two functions to one spelling per reply: a text is
 * accepted only if encoding its decoded form gives the same bytes.
 */
#include "net/getutxos.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/serialize.h"

namespace {

// Mostly zeros, so a codec that dropped leading zeros or reversed the digits would show up in the
// text comparison.
const std::string C1 = "00000000000000000000000000000000000000000000000000000000000000ff";
const std::string C2(64, 'c');

// The parse result is dereferenced unchecked, so txid_hex must be a valid 64-digit hash.
AddressCoin coin(const std::string& txid_hex, uint32_t index, Amount amount, uint64_t height, bool coinbase) {
  return AddressCoin{OutPoint{*hash_from_hex(txid_hex), index}, amount, height, coinbase};
}

// The bytes are what the wallet and the explorer of every release read, so they are pinned here, extremes included.
TEST(GetUtxosCodec, WritesTheReplyAndReadsBackWhatItWrote) {
  // The second coin puts index, amount and height at their type's maximum, so a narrower or signed
  // conversion on either side would change the digits.
  const std::vector<AddressCoin> coins = {coin(C1, 0, 5'000'000'000, 3, true),
                                          coin(C2, UINT32_MAX, UINT64_MAX, UINT64_MAX, false)};
  const std::string reply = encode_getutxos(12, coins);
  EXPECT_EQ(reply, "OK 12 2 " + C1 + ":0:5000000000:3:1 " + C2 +
                       ":4294967295:18446744073709551615:18446744073709551615:0");
  // With no coins the text ends right after the count, without a trailing space; the decoder
  // refuses "OK 7 0 " for that space.
  EXPECT_EQ(encode_getutxos(0, std::vector<AddressCoin>{}), "OK 0 0");

  UtxosReply decoded;
  // A marker value: success must not write to the reason.
  std::string reason = "untouched";
  ASSERT_EQ(decode_getutxos(reply, &decoded, &reason), UtxosDecode::Ok);
  EXPECT_EQ(reason, "untouched");
  EXPECT_EQ(decoded.height, 12u);
  // Fatal on mismatch, because the lines below index into the decoded coins.
  ASSERT_EQ(decoded.coins.size(), 2u);
  EXPECT_EQ(hash_hex(decoded.coins[0].out.txid), C1);
  for (size_t k = 0; k < coins.size(); ++k) {
    EXPECT_EQ(decoded.coins[k].out, coins[k].out);
    EXPECT_EQ(decoded.coins[k].amount, coins[k].amount);
    EXPECT_EQ(decoded.coins[k].height, coins[k].height);
    EXPECT_EQ(decoded.coins[k].coinbase, coins[k].coinbase);
  }
  EXPECT_EQ(encode_getutxos(decoded.height, decoded.coins), reply);
}

TEST(GetUtxosCodec, RefusesEveryTextTheWriterCannotProduce) {
  // A valid entry in the order txid, index, amount, height, coinbase flag; most bad rows below
  // differ from a valid reply in one place.
  const std::string e1 = C1 + ":0:5:3:1";
  // For Refused, the reason is whatever follows "ERR ", possibly nothing; for Malformed, it is the
  // decoder's own message, with coins numbered from 1. A sixth field is reported as a bad coinbase
  // flag, since "1:9" is neither 0 nor 1.
  struct Case {
    std::string reply;
    UtxosDecode verdict;
    std::string reason;
  } cases[] = {
      {"OK 7 1 " + e1, UtxosDecode::Ok, "untouched"},
      {"ERR bad address", UtxosDecode::Refused, "bad address"},
      {"ERR ", UtxosDecode::Refused, ""},
      // The frame around the reply.
      {"", UtxosDecode::Malformed, "no \"OK \" or \"ERR \" at the start"},
      {"ERR", UtxosDecode::Malformed, "no \"OK \" or \"ERR \" at the start"},
      {"ok 7 0", UtxosDecode::Malformed, "no \"OK \" or \"ERR \" at the start"},
      {"OK", UtxosDecode::Malformed, "no \"OK \" or \"ERR \" at the start"},
      {"OK 7", UtxosDecode::Malformed, "the coin count is missing"},
      {"OK 7 0 ", UtxosDecode::Malformed, "an empty item (spaces doubled or at an end)"},
      {"OK  7 0", UtxosDecode::Malformed, "an empty item (spaces doubled or at an end)"},
      {"OK 7 1  " + e1, UtxosDecode::Malformed, "an empty item (spaces doubled or at an end)"},
      {"OK 7\t0", UtxosDecode::Malformed, "the tip height is not a plain decimal"},
      // The numbers: plain decimal as the writer prints them, within range.
      {"OK 07 0", UtxosDecode::Malformed, "the tip height is not a plain decimal"},
      {"OK +7 0", UtxosDecode::Malformed, "the tip height is not a plain decimal"},
      {"OK -1 0", UtxosDecode::Malformed, "the tip height is not a plain decimal"},
      {"OK 18446744073709551616 0", UtxosDecode::Malformed, "the tip height is not a plain decimal"},
      {"OK 7 00", UtxosDecode::Malformed, "the coin count is not a plain decimal"},
      {"OK 7 x", UtxosDecode::Malformed, "the coin count is not a plain decimal"},
      // The count against the entries.
      {"OK 7 1", UtxosDecode::Malformed, "0 coins where the count says 1"},
      {"OK 7 3 " + e1, UtxosDecode::Malformed, "1 coins where the count says 3"},
      {"OK 7 1 " + e1 + " " + e1, UtxosDecode::Malformed, "more coins than the count 1"},
      {"OK 7 0 " + e1, UtxosDecode::Malformed, "more coins than the count 0"},
      // One entry's fields.
      {"OK 7 1 " + C1 + ":0:5:3", UtxosDecode::Malformed, "coin 1: fewer than 5 fields"},
      {"OK 7 1 " + C1 + ":0:5:3:1:9", UtxosDecode::Malformed, "coin 1: coinbase flag neither 0 nor 1"},
      {"OK 7 1 " + C1 + ":0:5:3:2", UtxosDecode::Malformed, "coin 1: coinbase flag neither 0 nor 1"},
      {"OK 7 1 " + C1 + ":0:5:3:01", UtxosDecode::Malformed, "coin 1: coinbase flag neither 0 nor 1"},
      {"OK 7 1 " + C1 + ":0:5:3:", UtxosDecode::Malformed, "coin 1: coinbase flag neither 0 nor 1"},
      {"OK 7 1 " + std::string(64, 'C') + ":0:5:3:1", UtxosDecode::Malformed,
       "coin 1: txid not 64 lowercase hex digits"},
      {"OK 7 1 " + C1.substr(1) + ":0:5:3:1", UtxosDecode::Malformed, "coin 1: txid not 64 lowercase hex digits"},
      {"OK 7 1 " + std::string(64, 'g') + ":0:5:3:1", UtxosDecode::Malformed,
       "coin 1: txid not 64 lowercase hex digits"},
      {"OK 7 1 " + C1 + ":4294967296:5:3:1", UtxosDecode::Malformed, "coin 1: index not a decimal within 32 bits"},
      {"OK 7 1 " + C1 + "::5:3:1", UtxosDecode::Malformed, "coin 1: index not a decimal within 32 bits"},
      {"OK 7 1 " + C1 + ":0:05:3:1", UtxosDecode::Malformed, "coin 1: amount not a plain decimal"},
      {"OK 7 1 " + C1 + ":0:5:x:1", UtxosDecode::Malformed, "coin 1: height not a plain decimal"},
      {"OK 7 2 " + e1 + " " + C1 + ":0:5:3:7", UtxosDecode::Malformed, "coin 2: coinbase flag neither 0 nor 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    UtxosReply out;
    out.height = 99;  // a refusal must leave the caller's reply alone
    std::string reason = "untouched";
    EXPECT_EQ(decode_getutxos(c.reply, &out, &reason), c.verdict);
    EXPECT_EQ(reason, c.reason);
    if (c.verdict == UtxosDecode::Ok) {
      // Rules out leniency: an accepted text must be exactly what the encoder would print.
      EXPECT_EQ(encode_getutxos(out.height, out.coins), c.reply);
    } else {
      EXPECT_EQ(out.height, 99u);
      // Matters most for the last row, where coin 1 parses and coin 2 fails: the good coin must
      // not leak into the caller's reply.
      EXPECT_TRUE(out.coins.empty());
    }
  }
}

}  // namespace
