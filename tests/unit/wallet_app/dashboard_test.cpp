/*
 * Checks the wallet panel from its figures to its finished text. Offline figures are summed from a
 * UTXO set, split into available and pending coins; panel_lines turns figures into lines, and for
 * a live node the header also carries a status parsed from two JSON replies. The text is compared
 * exactly, escape sequences included, so each panel test first sets or clears NO_COLOR. The small
 * JSON reader is tested by itself at the end.
 */
#include "wallet_app/dashboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace {

// The bytes not listed are zero, here and in OTHER.
const std::array<uint8_t, 32> ADDRESS = {0xab, 0xcd, 1, 2, 3};
const std::array<uint8_t, 32> OTHER = {0x11};

Coin coin(Amount amount, const std::array<uint8_t, 32>& to, uint64_t height, bool coinbase) {
  Coin c;
  c.amount = amount;
  c.lock.assign(to.begin(), to.end());
  c.height = height;
  c.coinbase = coinbase;
  return c;
}

// One number fills both the first txid byte and the index, so different numbers give different
// keys in the set.
OutPoint outpoint(uint8_t n) {
  OutPoint p;
  p.txid[0] = n;
  p.index = n;
  return p;
}

// A coinbase counts as available once the next block, tip + 1, reaches its height plus the
// maturity. With maturity 10 the coin from height 100 needs tip 109 and the one from 99 needs tip
// 108. At 108 that leaves 70 + 9 = 79 available and 500 pending; a block later all 579 are
// available.
TEST(OfflineFigures, CoinbaseMaturityAndOtherAddresses) {
  UtxoSet utxo;
  utxo[outpoint(1)] = coin(500, ADDRESS, 100, true);   // pending until tip 109 (maturity 10)
  utxo[outpoint(2)] = coin(70, ADDRESS, 99, true);     // mature from tip 108
  utxo[outpoint(3)] = coin(9, ADDRESS, 108, false);    // never pending
  utxo[outpoint(4)] = coin(1000, OTHER, 1, false);     // someone else's
  Coin longer = coin(3000, ADDRESS, 1, false);
  longer.lock.push_back(0);                             // a lock that only starts with the address
  // This 33-byte lock must not count, so locks have to be compared over their full length and not
  // just over the first 32 bytes.
  utxo[outpoint(5)] = longer;

  PanelFigures at108 = offline_figures(utxo, 108, ADDRESS, 10);
  EXPECT_FALSE(at108.live);
  EXPECT_EQ(at108.height, 108u);
  EXPECT_EQ(at108.available, 79u);
  EXPECT_EQ(at108.pending, 500u);

  PanelFigures at109 = offline_figures(utxo, 109, ADDRESS, 10);
  EXPECT_EQ(at109.available, 579u);
  EXPECT_EQ(at109.pending, 0u);
}

TEST(PanelLines, ExactTextLiveAndOffline) {
  ::unsetenv("NO_COLOR");
  const std::string hex(64, 'e');
  const std::string rule = "  ------------------------------------------------";
  PanelFigures figures;
  figures.live = true;
  // The balance line shows the sum of both parts: 150,000,000 + 5,000,000,000 units print as
  // 51.50000000.
  figures.height = 42;
  figures.available = 150'000'000;
  figures.pending = 5'000'000'000;
  auto lines = panel_lines("oru", hex, figures);
  EXPECT_EQ(lines[0], "\033[1m  Kalto wallet: oru\033[0m   \033[32mlive (node running)\033[0m");
  EXPECT_EQ(lines[1], rule);
  EXPECT_EQ(lines[2], "  address  : " + hex);
  EXPECT_EQ(lines[3],
            "  balance  : \033[1m51.50000000 Kalto\033[0m   (available 1.50000000 | pending 50.00000000)");
  EXPECT_EQ(lines[4], "  height   : 42");
  EXPECT_EQ(lines[5], rule);

  // Default figures stand for an offline wallet with no coins at height 0.
  lines = panel_lines("oru", hex, PanelFigures{});
  EXPECT_EQ(lines[0], "\033[1m  Kalto wallet: oru\033[0m   \033[33moffline (chain.dat)\033[0m");
  EXPECT_EQ(lines[3], "  balance  : \033[1m0.00000000 Kalto\033[0m   (available 0.00000000 | pending 0.00000000)");
  EXPECT_EQ(lines[4], "  height   : 0");
}

// NO_COLOR, even set to nothing, leaves the same texts with every escape sequence taken out.
TEST(PanelLines, PlainUnderNoColor) {
  ::setenv("NO_COLOR", "", 1);
  PanelFigures figures;
  figures.live = true;
  figures.available = 150'000'000;
  // Both panels are built while NO_COLOR is set, and the variable is removed before the checks so
  // that it does not reach later tests.
  auto live = panel_lines("oru", std::string(64, 'e'), figures);
  const auto offline = panel_lines("oru", std::string(64, 'e'), PanelFigures{});
  ::unsetenv("NO_COLOR");
  EXPECT_EQ(live[0], "  Kalto wallet: oru   live (node running)");
  EXPECT_EQ(live[3], "  balance  : 1.50000000 Kalto   (available 1.50000000 | pending 0.00000000)");
  EXPECT_EQ(offline[0], "  Kalto wallet: oru   offline (chain.dat)");
  for (const auto& lines : {live, offline}) {
    for (const std::string& line : lines) EXPECT_EQ(line.find('\033'), std::string::npos) << line;
  }
}

// A live node's header line goes on with its connections and sync state; every other line, and the offline header,
// stay as they were.
TEST(PanelLines, LiveHeaderShowsConnectionsAndSync) {
  ::unsetenv("NO_COLOR");
  const std::string head = "\033[1m  Kalto wallet: oru\033[0m   \033[32mlive (node running)\033[0m";
  // The two replies are read independently, so one may be missing while the other still shows. A
  // count of one takes the singular, and with no connections the sync state is left out. A
  // negative count, or text where the progress number belongs, drops that part, so reply text
  // holding an escape sequence does not reach the header.
  const struct {
    const char* name;
    std::string networkinfo, syncinfo;
    std::string header;
  } cases[] = {
      {"synced", "{\"connections\":3,\"inbound\":1}",
       "{\"height\":9,\"best\":9,\"syncing\":false,\"progress\":100.0,\"blocks_per_sec\":0.00,\"eta_secs\":0}",
       head + "   3 connections, synced"},
      {"syncing, one connection", "{\"connections\":1}",
       "{\"height\":512,\"best\":1000,\"syncing\":true,\"progress\":51.2,\"blocks_per_sec\":9.00,\"eta_secs\":55}",
       head + "   1 connection, syncing 512 of 1000 (51.2%)"},
      {"alone", "{\"connections\":0}", "{\"height\":0,\"best\":0,\"syncing\":false,\"progress\":100.0}",
       head + "   no connections"},
      {"an older node knows neither query", "ERR unknown command", "ERR unknown command", head},
      {"only the sync state", "", "{\"height\":2,\"best\":5,\"syncing\":true,\"progress\":40.0}",
       head + "   syncing 2 of 5 (40.0%)"},
      {"figures of the wrong shape are left out", "{\"connections\":-1}",
       "{\"height\":2,\"best\":5,\"syncing\":true,\"progress\":\"\\u001b[2J\"}", head},
  };
  PanelFigures figures;
  figures.live = true;
  // Lines without any node status serve as the baseline for everything below the header.
  const auto plain = panel_lines("oru", std::string(64, 'e'), figures);
  for (const auto& c : cases) {
    figures.node = parse_node_status(c.networkinfo, c.syncinfo);
    const auto lines = panel_lines("oru", std::string(64, 'e'), figures);
    EXPECT_EQ(lines[0], c.header) << c.name;
    for (size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i], plain[i]) << c.name;
  }
  PanelFigures offline;
  // The status is filled in although live stays false; the offline header must ignore it.
  offline.node = parse_node_status("{\"connections\":3}", "");
  EXPECT_EQ(panel_lines("oru", std::string(64, 'e'), offline)[0],
            "\033[1m  Kalto wallet: oru\033[0m   \033[33moffline (chain.dat)\033[0m");
}

// The value comes back as its raw text, so strings keep their quotes. "x" must not match "xa", and
// the comma inside "x,y" must not end the value. An escaped quote does not close a string, so the
// a after it is no key. A missing value, an unclosed string, an array and empty input all give
// nullopt.
TEST(JsonValue, MembersOfAFlatObject) {
  const std::string o = "{\"a\":1,\"ab\":\"x,y\",\"b\":true,\"xa\":5,\"n\":null}";
  const struct {
    std::string object, key;
    std::optional<std::string> value;
  } cases[] = {
      {o, "a", "1"},     {o, "ab", "\"x,y\""}, {o, "b", "true"}, {o, "n", "null"},
      {o, "x", std::nullopt},   // only whole keys
      {"{\"k\":\"ab\\\"a\":2}", "a", std::nullopt},  // not a key when inside a string
      {"{\"k\":}", "k", std::nullopt},  {"[\"a\":1]", "a", std::nullopt}, {"", "a", std::nullopt},
      {"{\"k\":\"open}", "k", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_value(c.object, c.key), c.value) << c.object << " " << c.key;
}

}  // namespace
