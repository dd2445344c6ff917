/*
 * Tests the explorer's page renderer and the calculations behind its charts, working on the
 * returned strings and points alone. Pages are rendered twice over: with markup in the node's
 * values, where only_own_markup scans the result for anything outside two lists of permitted
 * names, and with ordinary replies, where particular figures are searched for in the HTML. Charts
 * are checked by reading the coordinates back out of the SVG. The point functions take blocks
 * newest first and return points in that order, which is why many expectations index by 600 minus
 * the height.
 */
#include "explorer/render.h"
#include "chain/params.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <set>
#include <sstream>

namespace {

using explorer::BlockSummary;
using explorer::ChartPoint;
using explorer::Coin;
using nlohmann::json;
using ::testing::StartsWith;

// Markup, quotes and entity starts in every value the node could send, were its replies ever to carry free text.
const std::string EVIL = "</script><script>alert(1)</script>\"'><img src=x onerror=alert(2)>&amp;<!--";

// Every element name the pages may contain, compared with case respected. A renderer change that
// introduces a new element must add it here, or each page using it fails as foreign markup.
const std::set<std::string> OWN_TAGS = {
    "!DOCTYPE", "html", "head", "meta", "title", "style", "body", "header", "div", "a", "nav", "form", "input",
    "button", "main", "h1", "h2", "p", "span", "table", "thead", "tbody", "tr", "th", "td", "dl", "dt", "dd",
    "footer", "svg", "text", "rect", "line", "polygon", "polyline", "circle"};
// The same rule for attributes, whatever element they sit on. The name html is here because the
// scanner reads the doctype as a tag called !DOCTYPE with a valueless attribute html.
const std::set<std::string> OWN_ATTRIBUTES = {
    "html", "lang", "charset", "http-equiv", "content", "name", "href", "class", "action", "method", "type",
    "placeholder", "aria-label", "xmlns", "viewBox", "role", "x", "y", "x1", "y1", "x2", "y2", "width", "height",
    "fill", "stroke", "font-size", "font-weight", "text-anchor", "points", "fill-opacity", "stroke-width",
    "stroke-linejoin", "cx", "cy", "r", "colspan", "style"};

// Reads the page the way a browser's tokenizer would and fails on any tag or attribute the renderer never writes,
// an attribute value that is not double-quoted or holds '<', and a link that leaves the site.
::testing::AssertionResult only_own_markup(const std::string& html) {
  size_t i = 0;
  while ((i = html.find('<', i)) != std::string::npos) {
    size_t j = i + 1;
    // A closing tag is checked against the same list as an opening one, so a stray </script> is
    // caught as well.
    if (j < html.size() && html[j] == '/') ++j;
    size_t name_end = j;
    // The exclamation mark and hyphen count as name characters so that the doctype is read whole
    // and a comment start becomes the tag "!--", which is not in the list. A bare '<' before a
    // space gives an empty name and fails too.
    while (name_end < html.size() && (std::isalnum(static_cast<unsigned char>(html[name_end])) ||
                                      html[name_end] == '!' || html[name_end] == '-')) {
      ++name_end;
    }
    const std::string tag = html.substr(j, name_end - j);
    if (!OWN_TAGS.count(tag)) {
      return ::testing::AssertionFailure() << "foreign tag <" << tag << " at " << html.substr(i, 80);
    }
    size_t k = name_end;
    for (;;) {
      while (k < html.size() && html[k] == ' ') ++k;
      if (k >= html.size()) return ::testing::AssertionFailure() << "unclosed tag " << tag;
      if (html[k] == '>') break;
      // Step onto the '>' of a self-closing tag, so that k points at the closing bracket on both
      // ways out of the loop.
      if (html[k] == '/' && k + 1 < html.size() && html[k + 1] == '>') {
        ++k;
        break;
      }
      size_t eq = k;
      while (eq < html.size() && html[eq] != '=' && html[eq] != ' ' && html[eq] != '>') ++eq;
      const std::string attr = html.substr(k, eq - k);
      if (!OWN_ATTRIBUTES.count(attr)) {
        return ::testing::AssertionFailure() << "foreign attribute " << attr << " in " << html.substr(i, 120);
      }
      // An attribute without a value is accepted once its name has passed; scanning goes on from
      // the character that ended it.
      if (eq >= html.size() || html[eq] != '=') {
        k = eq;
        continue;
      }
      if (eq + 1 >= html.size() || html[eq + 1] != '"') {
        return ::testing::AssertionFailure() << "unquoted value of " << attr << " in " << html.substr(i, 120);
      }
      // The value starts at eq + 2, after the equals sign and the opening quote. Were a quote in a
      // node's value left unescaped, the value would end early here and the rest would be read as
      // attributes, which the name list then rejects.
      const size_t close = html.find('"', eq + 2);
      if (close == std::string::npos) return ::testing::AssertionFailure() << "unclosed value of " << attr;
      const std::string value = html.substr(eq + 2, close - eq - 2);
      if (value.find('<') != std::string::npos) {
        return ::testing::AssertionFailure() << "'<' in the value of " << attr << ": " << value;
      }
      // A link must start with a slash and contain no colon, which rules out an absolute URL with
      // a scheme as well as a relative path.
      if ((attr == "href" || attr == "action") && (value.empty() || value[0] != '/' || value.find(':') != value.npos)) {
        return ::testing::AssertionFailure() << "link off the site: " << value;
      }
      k = close + 1;
    }
    // The style sheet is ours and holds no markup; skip its text.
    if (tag == "style" && html[j - 1] != '/') {
      const size_t end = html.find("</style>", k);
      if (end == std::string::npos || html.substr(k, end - k).find('<') != std::string::npos) {
        return ::testing::AssertionFailure() << "style sheet not closed cleanly";
      }
      // Resume at the closing tag itself, so that it goes through the same checks as the others.
      k = end;
    }
    // Continue from the end of this tag; its attribute values have been examined already.
    i = k;
  }
  return ::testing::AssertionSuccess();
}

// A transaction whose text and most of whose numbers are markup. One input has a proper index and
// one output a proper amount, so values of the right type and of the wrong type both reach the
// renderer. The coinbase flag stays a real false so that the inputs are those of an ordinary
// transaction.
json evil_tx() {
  return json{{"txid", EVIL},
              {"block", EVIL},
              {"blockhash", EVIL},
              {"confirmations", EVIL},
              {"time", EVIL},
              {"coinbase", false},
              {"vin", json::array({json{{"txid", EVIL}, {"index", 0}}, json{{"txid", EVIL}, {"index", EVIL}}})},
              {"vout", json::array({json{{"amount", EVIL}, {"addr", EVIL}}, json{{"amount", 5}, {"addr", EVIL}}})},
              {"total_out", EVIL}};
}

// The text "&lt;" must come out as "&amp;lt;": input that looks escaped already is escaped again,
// so the reader sees exactly what the node sent. The case with a zero byte is built with an
// explicit length, as the literal alone would stop after the a.
TEST(HtmlEscape, EveryMarkupCharacter) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"0123abcdef", "0123abcdef"},
      {"<>&\"'", "&lt;&gt;&amp;&quot;&#39;"},
      {"</script>", "&lt;/script&gt;"},
      {"&lt;", "&amp;lt;"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(explorer::html_escape(c.in), c.out) << c.in;
}

// Each page kind with every value of the node's reply (and of the request) replaced by markup: the page must keep
// to the renderer's own markup, and the value must still be shown, as text.
TEST(Pages, NodeValuesStayText) {
  // The summary is a typed struct, so only its string fields can carry markup; the JSON replies
  // below can carry it in numeric places too.
  BlockSummary b;
  b.hash = EVIL;
  b.prev = EVIL;
  b.height = 3;
  const std::vector<BlockSummary> blocks = {b};
  const json evil_block = {{"height", EVIL}, {"hash", EVIL}, {"prev", EVIL}, {"merkle", EVIL}, {"time", EVIL},
                           {"bits", EVIL},   {"diff", EVIL}, {"nonce", EVIL}, {"size", EVIL},
                           {"txs", json::array({evil_tx(), json{{"txid", EVIL}, {"coinbase", true},
                                                                 {"vin", json::array({json{{"coinbase", true}}})},
                                                                 {"vout", json::array()}}})}};
  const json pool_entry = {{"txid", EVIL}, {"size", EVIL}, {"fee", EVIL}, {"vin", EVIL}, {"vout", EVIL},
                           {"total_out", EVIL}};
  Coin coin;
  coin.txid = EVIL;
  const json history = {{"address", EVIL}, {"tip", EVIL}, {"txcount", EVIL},
                        {"txs", json::array({json{{"txid", EVIL}, {"height", EVIL}, {"time", EVIL},
                                                  {"received", EVIL}, {"sent", EVIL}, {"coinbase", EVIL}}})}};
  const json info = {{"height", EVIL}, {"difficulty", EVIL}, {"supply", EVIL}, {"tip", EVIL},
                     {"net", EVIL},    {"mempool", EVIL}};
  // Every key of a peer gets the same string, including those that normally hold numbers, booleans
  // or null.
  json evil_peer = json::object();
  for (const char* key : {"id", "addr", "direction", "advertised", "handshake", "height", "conntime",
                          "connected_secs", "bytes_sent", "bytes_recv", "msgs_sent", "msgs_recv", "misbehaviour",
                          "last_block", "last_block_time", "rtt_ms"}) {
    evil_peer[key] = EVIL;
  }
  const json evil_network = {{"net", EVIL},     {"port", EVIL},      {"connections", EVIL}, {"inbound", EVIL},
                             {"outbound", EVIL}, {"addresses", EVIL}, {"banned", EVIL}};
  const json evil_sync = {{"height", EVIL},         {"best", EVIL},     {"syncing", EVIL}, {"progress", EVIL},
                          {"blocks_per_sec", EVIL}, {"eta_secs", EVIL}};
  const json evil_mining = {{"mining", true},       {"threads", EVIL},      {"hashrate", EVIL},
                            {"blocks_found", EVIL}, {"net_hashrate", EVIL}, {"difficulty", EVIL}};

  const struct {
    const char* kind;
    // Rendering is put off until the loop below, so the lambdas capture by reference and the
    // replies above must stay alive until then.
    std::function<std::string()> render;
    // False for the entries whose replies have the wrong shape, leaving no value that must appear.
    // The address page given a string as its history keeps the default, because the address itself
    // is a separate argument and still has to be shown.
    bool shows_value = true;
  } pages[] = {
      {"home", [&] { return explorer::render_home(info, blocks); }},
      {"block", [&] { return explorer::render_block(evil_block); }},
      {"tx", [&] { return explorer::render_tx(evil_tx(), json{{EVIL, evil_tx()}}); }},
      {"tx with odd sources", [&] { return explorer::render_tx(evil_tx(), json::array({EVIL})); }},
      {"pending tx", [&] { return explorer::render_pending_tx(pool_entry); }},
      {"address", [&] { return explorer::render_address(EVIL, history, {coin}, 1); }},
      {"mempool", [&] { return explorer::render_mempool(json{{"count", EVIL}, {"txs", json::array({pool_entry})}}); }},
      {"network",
       [&] { return explorer::render_network(json::array({evil_peer}), evil_network, evil_sync, evil_mining); }},
      {"network from objects of the wrong kind",
       [&] { return explorer::render_network(json(EVIL), json::array(), json(3), json(EVIL)); }, false},
      {"error", [&] { return explorer::render_error(404, EVIL, "The node says: " + EVIL); }},
      // Replies of the wrong shape altogether.
      {"block from an array", [&] { return explorer::render_block(json::array({EVIL})); }, false},
      {"address from a string", [&] { return explorer::render_address(EVIL, json(EVIL), {}, 1); }},
  };
  // The expected text comes from html_escape itself, which the HtmlEscape test pins to literal
  // results; here it only matters that each page contains it.
  const std::string shown = explorer::html_escape(EVIL);
  for (const auto& p : pages) {
    const std::string html = p.render();
    EXPECT_TRUE(only_own_markup(html)) << p.kind;
    if (p.shows_value) {
      EXPECT_NE(html.find(shown), std::string::npos) << p.kind << ": the value is not shown";
    }
    EXPECT_THAT(html, StartsWith("<!DOCTYPE html>")) << p.kind;
    EXPECT_NE(html.find("</html>"), std::string::npos) << p.kind;
  }
}

TEST(Pages, OrdinaryRepliesShowTheirFigures) {
  const std::string id(64, 'a'), src(64, 'b'), addr(64, 'c');
  json tx = {{"txid", id},        {"block", 7},
             {"blockhash", id},   {"confirmations", 2},
             {"time", 86400},     {"coinbase", false},
             {"vin", json::array({json{{"txid", src}, {"index", 1}}})},
             {"vout", json::array({json{{"amount", 150'000'000}, {"addr", addr}}})},
             {"total_out", 150'000'000}};
  // The input spends index 1, so the source's second output counts: 150,100,000 in less
  // 150,000,000 out leaves a fee of 100,000, shown as 0.00100000. The first output, worth 1, is
  // there to expose a lookup that ignores the index.
  json source = {{"vout", json::array({json{{"amount", 1}, {"addr", src}},
                                       json{{"amount", 150'100'000}, {"addr", addr}}})}};
  std::string html = explorer::render_tx(tx, json{{src, source}});
  EXPECT_NE(html.find("0.00100000 Kalto"), std::string::npos) << "fee = inputs - outputs";
  EXPECT_NE(html.find("1970-01-02 00:00:00 UTC"), std::string::npos);
  EXPECT_NE(html.find("href=\"/tx/" + src + "\""), std::string::npos);
  EXPECT_NE(html.find("href=\"/address/" + addr + "\""), std::string::npos);
  // Without the source the fee is not guessed.
  html = explorer::render_tx(tx, json::object());
  EXPECT_EQ(html.find("0.00100000"), std::string::npos);
  EXPECT_NE(html.find("unknown"), std::string::npos);

  // Address pages: 450 coins make three pages of 200; the last holds the remaining 50.
  std::vector<Coin> coins(450);
  for (size_t i = 0; i < coins.size(); ++i) {
    coins[i].txid = src;
    // The index doubles as a marker for the coin's place in the list, which lets the checks below
    // tell which page a coin was put on.
    coins[i].index = i;
    coins[i].amount = 1;
  }
  const json history = {{"address", addr}, {"tip", 9}, {"txcount", 0}, {"txs", json::array()}};
  const std::string last = explorer::render_address(addr, history, coins, 3);
  EXPECT_NE(last.find("page 3 of 3"), std::string::npos);
  // Page 3 covers indexes 400 to 449. Index 399 is the last coin of page 2 and must not appear.
  EXPECT_NE(last.find(":449<"), std::string::npos);
  EXPECT_EQ(last.find(":399<"), std::string::npos);
  EXPECT_NE(last.find("0.00000450"), std::string::npos) << "the balance counts every coin, not one page";
  EXPECT_NE(last.find("?page=2\""), std::string::npos);
}

TEST(FormatAmount, Units) {
  EXPECT_EQ(explorer::format_amount(0), "0.00000000");
  EXPECT_EQ(explorer::format_amount(150'000'000), "1.50000000");
  // The largest 64-bit value keeps all 20 digits. A double carries 53 bits of precision and would
  // lose the last ones, so the formatting has to stay in integers.
  EXPECT_EQ(explorer::format_amount(UINT64_MAX), "184467440737.09551615");
}

// Every polyline coordinate of a chart, in order.
std::vector<std::pair<double, double>> line_points(const std::string& svg) {
  std::vector<std::pair<double, double>> out;
  // Only the first polyline is read. The search text is 18 characters long, so at + 18 is the
  // first character after the opening quote.
  const size_t at = svg.find("<polyline points=\"");
  // A chart without a line gives an empty list, which is what the case with no points expects.
  if (at == std::string::npos) return out;
  std::istringstream in(svg.substr(at + 18, svg.find('"', at + 18) - at - 18));
  std::string pair;
  while (in >> pair) {
    const size_t comma = pair.find(',');
    out.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
  }
  return out;
}

TEST(SvgChart, DrawsEveryPointInsideItsFrame) {
  std::vector<ChartPoint> many;
  // 500 points with heights 100 to 599 and values that swing between 0 and 2.
  for (int h = 100; h < 600; ++h) many.push_back({double(h), 1 + std::sin(h / 10.0)});
  const struct {
    const char* what;
    std::vector<ChartPoint> points;
    // The number of points that must reach the line. Points with a NaN or infinite value are left
    // out, so four points with two such values give 2.
    size_t drawn;
  } cases[] = {
      {"none", {}, 0},
      {"one", {{5, 2.5}}, 1},
      {"flat", {{1, 0}, {2, 0}, {3, 0}}, 3},
      {"negative", {{1, -30}, {2, 60}, {3, 5}}, 3},
      {"out of order", {{3, 1}, {1, 2}, {2, 3}}, 3},
      {"not finite", {{1, 1}, {2, NAN}, {3, INFINITY}, {4, 2}}, 2},
      {"500 blocks", many, 500},
  };
  for (const auto& c : cases) {
    // The title is markup as well, so the scan below also covers its escaping.
    const std::string svg = explorer::svg_chart(EVIL, c.points);
    EXPECT_THAT(svg, StartsWith("<svg ")) << c.what;
    EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>") << c.what;
    EXPECT_TRUE(only_own_markup(svg)) << c.what;
    // A flat or single-point series has a value range of zero, and dividing by it would put nan or
    // inf into the coordinates. The title contains neither word, so a hit can come only from a
    // number.
    EXPECT_EQ(svg.find("nan"), std::string::npos) << c.what;
    EXPECT_EQ(svg.find("inf"), std::string::npos) << c.what;
    const auto pts = line_points(svg);
    EXPECT_EQ(pts.size(), c.drawn) << c.what;
    if (c.drawn == 0) {
      EXPECT_NE(svg.find("no data"), std::string::npos);
    }
    for (size_t i = 0; i < pts.size(); ++i) {
      EXPECT_TRUE(pts[i].first >= 0 && pts[i].first <= 560 && pts[i].second >= 0 && pts[i].second <= 230)
          << c.what << " point " << i;
      if (i > 0) {
        // Points given as x = 3, 1, 2 must be drawn from left to right; equal neighbours are
        // allowed.
        EXPECT_LE(pts[i - 1].first, pts[i].first) << c.what << ": the line doubles back";
      }
    }
  }
  // Up is more: the highest value is drawn highest.
  const auto pts = line_points(explorer::svg_chart("t", {{1, -30}, {2, 60}, {3, 5}}));
  ASSERT_EQ(pts.size(), 3u);
  // SVG measures y downwards from the top, so the larger value has the smaller coordinate: 60
  // above 5 above -30.
  EXPECT_LT(pts[1].second, pts[2].second);
  EXPECT_LT(pts[2].second, pts[0].second);
}

TEST(ChartPoints, WindowAndIntervals) {
  std::vector<BlockSummary> chain;
  for (int h = 600; h >= 0; --h) {
    BlockSummary b;
    b.height = h;
    // Moving one timestamp back by 100 s alters two intervals: block 300 comes 60 - 100 = -40 s
    // after its parent, and block 301 comes 60 + 100 = 160 s after block 300. Negative intervals
    // are kept as they are.
    b.time = 1'000'000 + 60 * h - (h == 300 ? 100 : 0);  // block 300 stamped before its parent
    b.diff = h;
    chain.push_back(b);
  }
  const auto diffs = explorer::difficulty_points(chain);
  ASSERT_EQ(diffs.size(), explorer::CHART_BLOCKS);
  EXPECT_EQ(diffs.front().x, 600);
  // The chart holds 500 points, from height 600 down to 101.
  EXPECT_EQ(diffs.back().x, 101);
  const auto gaps = explorer::interval_points(chain);
  ASSERT_EQ(gaps.size(), explorer::CHART_BLOCKS);
  // The interval of block 101 needs the time of block 100, which lies outside the charted window
  // but is in the list. The window therefore limits the points, not the blocks used to work them
  // out.
  EXPECT_EQ(gaps.back().x, 101);
  EXPECT_EQ(gaps[600 - 300].y, -40);
  EXPECT_EQ(gaps[600 - 301].y, 160);

  // A short chain: no interval ends at block 1, whose parent is the genesis block.
  std::vector<BlockSummary> short_chain(chain.end() - 3, chain.end());
  EXPECT_EQ(explorer::difficulty_points(short_chain).size(), 3u);
  const auto short_gaps = explorer::interval_points(short_chain);
  ASSERT_EQ(short_gaps.size(), 1u);
  EXPECT_EQ(short_gaps[0].x, 2);
}


// The /network page with ordinary replies: every figure where it belongs, the bar as wide as the progress.
TEST(Pages, NetworkShowsPeersSyncAndHashRates) {
  const json peers = json::array(
      {json{{"id", 1},          {"addr", "127.0.0.1:40312"}, {"direction", "inbound"}, {"advertised", "127.0.0.1:9333"},
            {"handshake", true}, {"height", 120},              {"conntime", 86400},      {"connected_secs", 3725},
            {"bytes_sent", 1234}, {"bytes_recv", 5678},        {"msgs_sent", 12},        {"msgs_recv", 34},
            {"misbehaviour", 50}, {"last_block", 121},         {"last_block_time", 86460}, {"rtt_ms", 0.25}},
       json{{"id", 2},          {"addr", "seed.test:9333"}, {"direction", "outbound"}, {"advertised", "seed.test:9333"},
            {"handshake", false}, {"height", 0},             {"conntime", 0},          {"connected_secs", 4},
            {"bytes_sent", 0},    {"bytes_recv", 0},         {"msgs_sent", 0},         {"msgs_recv", 0},
            {"misbehaviour", 0},  {"last_block", 0},         {"last_block_time", 0},   {"rtt_ms", nullptr}}});
  const json network = {{"net", "regtest"}, {"port", 19333},    {"connections", 2}, {"inbound", 1},
                        {"outbound", 1},    {"addresses", 17}, {"banned", 3}};
  const json sync = {{"height", 512},          {"best", 1000},     {"syncing", true}, {"progress", 51.2},
                     {"blocks_per_sec", 98.26}, {"eta_secs", 5}};
  const json mining = {{"mining", true},      {"threads", 2},            {"hashrate", 35.13},
                       {"blocks_found", 7},   {"net_hashrate", 1.5e6},   {"difficulty", 10.709}};
  // The connection time of 3725 s appears as 1h 02m, without the 5 s left over. Messages read
  // received before sent, 34 / 12, and the second peer's null round-trip time becomes a dash.
  const std::string html = explorer::render_network(peers, network, sync, mining);
  EXPECT_TRUE(only_own_markup(html));
  for (const char* text :
       {"<title>Network - Kalto explorer</title>", ">2 <span class=\"unit\">1 in, 1 out</span>", "35.13 H/s",
        "1.50 MH/s", "10.709", "512 of 1000", "51.2%", "style=\"width:51.2%\"", "98.26", ">5s<",
        "2 thread(s), 7 block(s) found", "Peers (2)", "127.0.0.1:40312", "(listens on 127.0.0.1:9333)", "1h 02m",
        "href=\"/block/121\"", "34 / 12", ">50<", ">0.2<", ">-<", "http-equiv=\"refresh\""}) {
    EXPECT_NE(html.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(html.find("listens on seed.test:9333"), std::string::npos) << "an outbound peer's own address again";

  // Unknown time left and a finished sync.
  const std::string done = explorer::render_network(
      json::array(), network, json{{"height", 9}, {"best", 9}, {"syncing", false}, {"progress", 100.0},
                                   {"blocks_per_sec", 0}, {"eta_secs", nullptr}},
      json{{"mining", false}});
  for (const char* text : {"in step with its peers", "progress done", "width:100.0%", "unknown", "No connections.",
                           "<dd>no</dd>"}) {
    EXPECT_NE(done.find(text), std::string::npos) << text;
  }
  // A progress out of range cannot widen the bar past its frame.
  const std::string wild = explorer::render_network(json::array(), network, json{{"progress", 1e9}}, mining);
  EXPECT_NE(wild.find("width:100.0%"), std::string::npos);
}

TEST(Format, HashRatesAndDurations) {
  // The unit steps up by factors of 1000 and stops at EH/s, so 5e21 is written as 5000.00 EH/s.
  // Negative and NaN rates have no meaning and give a question mark.
  const struct {
    double rate;
    const char* text;
  } rates[] = {{0, "0.00 H/s"},        {950, "950.00 H/s"},      {12345, "12.35 kH/s"},  {1.5e6, "1.50 MH/s"},
               {2e18, "2.00 EH/s"},    {5e21, "5000.00 EH/s"},   {-1, "?"},              {NAN, "?"}};
  for (const auto& r : rates) EXPECT_EQ(explorer::format_hashrate(r.rate), r.text) << r.rate;
  // At most two neighbouring units are shown and the smaller one is padded to two digits: 725 s is
  // 12m 05s, and 187200 s is two days plus 14400 s, or 2d 04h.
  const struct {
    uint64_t seconds;
    const char* text;
  } durations[] = {{0, "0s"},          {59, "59s"},          {60, "1m 00s"},         {725, "12m 05s"},
                   {3600, "1h 00m"},   {11220, "3h 07m"},    {86400, "1d 00h"},      {187200, "2d 04h"}};
  for (const auto& d : durations) EXPECT_EQ(explorer::format_duration(d.seconds), d.text) << d.seconds;
}

// The compact bits against the node's own arithmetic, over every exponent of a target within 256 bits.
TEST(HashRate, ExpectedHashesAgreeWithTheChainsArithmetic) {
  // The top byte is the length of the target in bytes and the low three are its leading bytes, so
  // 0x20 is the last exponent that fits: 32 bytes are 256 bits. Exponents 1 and 2 cover targets
  // shorter than the mantissa.
  for (uint32_t exponent = 1; exponent <= 0x20; ++exponent) {
    for (uint32_t mantissa : {0x000001u, 0x00ffffu, 0x0f0000u, 0x7fffffu, 0x800000u | 0x123456u}) {
      const uint32_t bits = exponent << 24 | mantissa;
      // The unqualified name is the chain's own function, as this file has no using-declaration
      // for the explorer's one.
      const double ours = explorer::expected_hashes(bits), chains = expected_hashes(bits);
      // The tolerance is relative because the results span a huge range across the exponents, and
      // no fixed margin would suit both ends.
      EXPECT_NEAR(ours, chains, chains * 1e-12) << std::hex << bits;
    }
  }
}

TEST(ChartPoints, HashRateOverAWindowOfBlocks) {
  const uint32_t bits = 0x200F0000;
  const double work = explorer::expected_hashes(bits);
  std::vector<BlockSummary> chain;
  for (int h = 600; h >= 0; --h) {
    BlockSummary b;
    b.height = h;
    b.bits = bits;
    b.time = 1'000'000 + 30 * h;
    // Up to height 400 blocks are 30 s apart. Above it each block adds another 30 s, so block 401
    // comes 60 s after block 400 and the spacing stays at 60 s from there on.
    if (h > 400) b.time += 30 * (h - 400);  // blocks above 400 come every 60 s
    chain.push_back(b);
  }
  const auto rates = explorer::hashrate_points(chain);
  ASSERT_EQ(rates.size(), explorer::CHART_BLOCKS);
  EXPECT_EQ(rates.front().x, 600);
  // With equal bits throughout, a window of n blocks is n times the work over n times the spacing,
  // which reduces to the work of one block over its spacing.
  EXPECT_DOUBLE_EQ(rates.front().y, work / 60);
  EXPECT_DOUBLE_EQ(rates.back().y, work / 30);
  // A window that straddles the change: 10 blocks at 60 s and 14 at 30 s.
  EXPECT_DOUBLE_EQ(rates[600 - 410].y, 24 * work / (10 * 60 + 14 * 30));

  // Near the start of a chain the windows shrink; block 1 (parent: genesis) gives no point, nor does a window
  // whose time does not rise; a gap in the listed heights ends a window.
  std::vector<BlockSummary> short_chain(chain.end() - 4, chain.end());  // heights 3..0
  short_chain[0].time = short_chain[2].time;                             // block 3 stamped as block 1
  const auto short_rates = explorer::hashrate_points(short_chain);
  ASSERT_EQ(short_rates.size(), 1u);
  // Block 3's window reaches back to block 1, whose time it now shares, so no time has passed and
  // the point is left out. Block 2 is measured from block 1 alone, 30 s.
  EXPECT_EQ(short_rates[0].x, 2);
  EXPECT_DOUBLE_EQ(short_rates[0].y, work / 30);
  std::vector<BlockSummary> gap = {chain[0], chain[1], chain[3], chain[4]};  // 600, 599, 597, 596
  const auto gap_rates = explorer::hashrate_points(gap);
  // Block 600 is measured against 599, and 597 against 596. Blocks 599 and 596 have no parent in
  // the list and give no point.
  ASSERT_EQ(gap_rates.size(), 2u);
  EXPECT_EQ(gap_rates[0].x, 600);
  EXPECT_DOUBLE_EQ(gap_rates[0].y, work / 60);
}

TEST(SummarizeBlock, BitsAreRequiredAndFitIn32Bits) {
  json block = {{"height", 5}, {"hash", "a"}, {"prev", "b"}, {"time", 60}, {"size", 200},
                {"bits", 0x200F0000}, {"diff", 1.0}, {"txs", json::array()}};
  BlockSummary s;
  ASSERT_TRUE(explorer::summarize_block(block, &s));
  EXPECT_EQ(s.bits, 0x200F0000u);
  // This is 2 to the power 32, one more than 32 bits can hold. Cut down to 32 bits it would become
  // 0, and the -1 below would become the largest value, so both must be refused before any
  // conversion.
  block["bits"] = 0x100000000;
  EXPECT_FALSE(explorer::summarize_block(block, &s));
  block["bits"] = -1;
  EXPECT_FALSE(explorer::summarize_block(block, &s));
  block.erase("bits");
  EXPECT_FALSE(explorer::summarize_block(block, &s));
}

}  // namespace
