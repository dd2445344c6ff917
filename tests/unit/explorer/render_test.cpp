#include "explorer/render.h"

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

// Markup, quotes and entity starts in every value the node could send, were its replies ever to carry free text.
const std::string EVIL = "</script><script>alert(1)</script>\"'><img src=x onerror=alert(2)>&amp;<!--";

const std::set<std::string> OWN_TAGS = {
    "!DOCTYPE", "html", "head", "meta", "title", "style", "body", "header", "div", "a", "nav", "form", "input",
    "button", "main", "h1", "h2", "p", "span", "table", "thead", "tbody", "tr", "th", "td", "dl", "dt", "dd",
    "footer", "svg", "text", "rect", "line", "polygon", "polyline", "circle"};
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
    if (j < html.size() && html[j] == '/') ++j;
    size_t name_end = j;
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
      if (eq >= html.size() || html[eq] != '=') {
        k = eq;
        continue;
      }
      if (eq + 1 >= html.size() || html[eq + 1] != '"') {
        return ::testing::AssertionFailure() << "unquoted value of " << attr << " in " << html.substr(i, 120);
      }
      const size_t close = html.find('"', eq + 2);
      if (close == std::string::npos) return ::testing::AssertionFailure() << "unclosed value of " << attr;
      const std::string value = html.substr(eq + 2, close - eq - 2);
      if (value.find('<') != std::string::npos) {
        return ::testing::AssertionFailure() << "'<' in the value of " << attr << ": " << value;
      }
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
      k = end;
    }
    i = k;
  }
  return ::testing::AssertionSuccess();
}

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

  const struct {
    const char* kind;
    std::function<std::string()> render;
    bool shows_value = true;
  } pages[] = {
      {"home", [&] { return explorer::render_home(info, blocks); }},
      {"block", [&] { return explorer::render_block(evil_block); }},
      {"tx", [&] { return explorer::render_tx(evil_tx(), json{{EVIL, evil_tx()}}); }},
      {"tx with odd sources", [&] { return explorer::render_tx(evil_tx(), json::array({EVIL})); }},
      {"pending tx", [&] { return explorer::render_pending_tx(pool_entry); }},
      {"address", [&] { return explorer::render_address(EVIL, history, {coin}, 1); }},
      {"mempool", [&] { return explorer::render_mempool(json{{"count", EVIL}, {"txs", json::array({pool_entry})}}); }},
      {"error", [&] { return explorer::render_error(404, EVIL, "The node says: " + EVIL); }},
      // Replies of the wrong shape altogether.
      {"block from an array", [&] { return explorer::render_block(json::array({EVIL})); }, false},
      {"address from a string", [&] { return explorer::render_address(EVIL, json(EVIL), {}, 1); }},
  };
  const std::string shown = explorer::html_escape(EVIL);
  for (const auto& p : pages) {
    const std::string html = p.render();
    EXPECT_TRUE(only_own_markup(html)) << p.kind;
    if (p.shows_value) {
      EXPECT_NE(html.find(shown), std::string::npos) << p.kind << ": the value is not shown";
    }
    EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u) << p.kind;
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
    coins[i].index = i;
    coins[i].amount = 1;
  }
  const json history = {{"address", addr}, {"tip", 9}, {"txcount", 0}, {"txs", json::array()}};
  const std::string last = explorer::render_address(addr, history, coins, 3);
  EXPECT_NE(last.find("page 3 of 3"), std::string::npos);
  EXPECT_NE(last.find(":449<"), std::string::npos);
  EXPECT_EQ(last.find(":399<"), std::string::npos);
  EXPECT_NE(last.find("0.00000450"), std::string::npos) << "the balance counts every coin, not one page";
  EXPECT_NE(last.find("?page=2\""), std::string::npos);
}

TEST(FormatAmount, Units) {
  EXPECT_EQ(explorer::format_amount(0), "0.00000000");
  EXPECT_EQ(explorer::format_amount(150'000'000), "1.50000000");
  EXPECT_EQ(explorer::format_amount(UINT64_MAX), "184467440737.09551615");
}

// Every polyline coordinate of a chart, in order.
std::vector<std::pair<double, double>> line_points(const std::string& svg) {
  std::vector<std::pair<double, double>> out;
  const size_t at = svg.find("<polyline points=\"");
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
  for (int h = 100; h < 600; ++h) many.push_back({double(h), 1 + std::sin(h / 10.0)});
  const struct {
    const char* what;
    std::vector<ChartPoint> points;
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
    const std::string svg = explorer::svg_chart(EVIL, c.points);
    EXPECT_EQ(svg.rfind("<svg ", 0), 0u) << c.what;
    EXPECT_EQ(svg.substr(svg.size() - 6), "</svg>") << c.what;
    EXPECT_TRUE(only_own_markup(svg)) << c.what;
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
        EXPECT_LE(pts[i - 1].first, pts[i].first) << c.what << ": the line doubles back";
      }
    }
  }
  // Up is more: the highest value is drawn highest.
  const auto pts = line_points(explorer::svg_chart("t", {{1, -30}, {2, 60}, {3, 5}}));
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_LT(pts[1].second, pts[2].second);
  EXPECT_LT(pts[2].second, pts[0].second);
}

TEST(ChartPoints, WindowAndIntervals) {
  std::vector<BlockSummary> chain;
  for (int h = 600; h >= 0; --h) {
    BlockSummary b;
    b.height = h;
    b.time = 1'000'000 + 60 * h - (h == 300 ? 100 : 0);  // block 300 stamped before its parent
    b.diff = h;
    chain.push_back(b);
  }
  const auto diffs = explorer::difficulty_points(chain);
  ASSERT_EQ(diffs.size(), explorer::CHART_BLOCKS);
  EXPECT_EQ(diffs.front().x, 600);
  EXPECT_EQ(diffs.back().x, 101);
  const auto gaps = explorer::interval_points(chain);
  ASSERT_EQ(gaps.size(), explorer::CHART_BLOCKS);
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

}  // namespace
