/*
 * Builds complete HTML pages from parsed node replies, block summaries and coin lists. The page
 * builders read values through tolerant accessors that replace a missing field with null or an
 * empty array, assemble cards, facts and tables into a body, and hand it to a common frame. Text
 * from the node is escaped on its way into the markup, while the small building blocks expect HTML
 * that is ready to insert. For the home page, block summaries first become chart points, which are
 * then drawn as inline SVG. Nothing is kept between calls except constants.
 */
#include "explorer/render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>

namespace explorer {

namespace {

using nlohmann::json;

// --- reading replies without trusting their shape ---------------------------------------------------------------

const json& field(const json& j, const char* key) {
  // A static null, so the returned reference stays valid after the call. When the key exists the
  // reference points into j instead, and j must outlive it.
  static const json none;
  if (!j.is_object()) return none;
  auto it = j.find(key);
  return it == j.end() ? none : *it;
}

// A missing or mistyped list reads as empty, so callers can loop over it and take its size without
// a check.
const json& list(const json& j, const char* key) {
  static const json empty = json::array();
  const json& v = field(j, key);
  return v.is_array() ? v : empty;
}

// A value as the node gave it: strings unquoted, everything else in its JSON form.
std::string raw(const json& v) {
  // dump would put quotes around a string and escape its contents, so strings are taken out
  // directly. A null, which is also what field gives for a missing key, becomes empty text and not
  // the word "null".
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return v.dump();
}

// A whole number that is not negative (a parsed reply holds those as unsigned; a built one may not).
bool is_units(const json& v) {
  return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
}
// Gives 0 for anything that is not a whole non-negative number, which lets sums pass over it.
// Callers that must tell a real 0 from a bad value ask is_units first.
uint64_t units(const json& v) { return is_units(v) ? v.get<uint64_t>() : 0; }

// Every value from the node reaches the page through one of these, and all of them end in html_escape.
std::string esc(const json& v) { return html_escape(raw(v)); }

// A value that is not a whole amount is shown as the node sent it instead of being turned into a
// zero.
std::string coins(const json& v) { return is_units(v) ? format_amount(units(v)) : esc(v); }

std::string when(const json& v) { return is_units(v) ? format_time(units(v)) : esc(v); }

// snprintf cuts the text to the buffer, so a huge number loses its tail but cannot write past the
// end.
std::string fixed(const json& v, int decimals) {
  if (!v.is_number()) return esc(v);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v.get<double>());
  return buf;
}

std::string number(uint64_t n) { return std::to_string(n); }

// A path segment: every byte outside the unreserved set percent-encoded, so a value cannot leave its segment.
std::string segment(std::string_view text) {
  // The loop reads bytes as unsigned char, because a negative char would index outside this table.
  // A slash is 0x2F, so "a/b" becomes "a%2Fb"; a multi-byte UTF-8 character is encoded byte by
  // byte.
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// value is raw text and is encoded here, but shown_html is inserted as it stands and must already
// be escaped. cls is not escaped either; callers pass literals.
std::string link(std::string_view kind, const std::string& value, const std::string& shown_html,
                 const char* cls = nullptr) {
  std::string out = "<a href=\"/" + std::string(kind) + "/" + html_escape(segment(value)) + "\"";
  if (cls) out += std::string(" class=\"") + cls + "\"";
  return out + ">" + shown_html + "</a>";
}

// Links to an object named by a node value, showing the value itself.
// cls "id mid" or "id short" cut long ids to fit wide tables; the page still holds them whole.
std::string id_link(std::string_view kind, const json& v, const char* cls = "id") {
  return link(kind, raw(v), esc(v), cls);
}

// Recognises the previous id of a block that has no parent, which render_block shows without a
// link. Empty text does not count.
bool all_zero(const std::string& id) { return !id.empty() && id.find_first_not_of('0') == std::string::npos; }

// --- page frame -------------------------------------------------------------------------------------------------

constexpr const char* STYLE = R"(
:root{--fg:#1d2330;--muted:#667085;--line:#e4e7ec;--bg:#f5f6f8;--card:#fff;--accent:#1f5fd6}
*{box-sizing:border-box}
body{margin:0;font:15px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;
  color:var(--fg);background:var(--bg)}
a{color:var(--accent);text-decoration:none}
a:hover{text-decoration:underline}
header{background:#111827;color:#f9fafb}
header .bar{max-width:1180px;margin:0 auto;padding:10px 20px;display:flex;align-items:center;gap:22px;
  flex-wrap:wrap}
header a{color:#f9fafb}
.brand{font-weight:700;font-size:18px;letter-spacing:.01em}
nav a{color:#cbd5e1;margin-right:16px}
form.search{margin-left:auto;display:flex;gap:6px}
form.search input{width:380px;max-width:60vw;padding:6px 10px;border-radius:6px;border:1px solid #374151;
  background:#1f2937;color:#f9fafb;font:inherit;font-size:14px}
form.search button{padding:6px 14px;border-radius:6px;border:0;background:#2563eb;color:#fff;font:inherit;
  font-size:14px;cursor:pointer}
main{max-width:1180px;margin:0 auto;padding:18px 20px 40px}
h1{font-size:22px;margin:6px 0 14px;font-weight:650}
h2{font-size:16px;margin:26px 0 10px;font-weight:650}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(160px,1fr));gap:12px}
.card{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:10px 14px}
.card .k{color:var(--muted);font-size:12px;text-transform:uppercase;letter-spacing:.05em}
.card .v{font-size:18px;font-weight:600;overflow-wrap:anywhere}
.charts{display:grid;grid-template-columns:repeat(auto-fit,minmax(420px,1fr));gap:12px;margin-top:12px}
.chart{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:8px}
.chart svg{width:100%;height:auto;display:block}
table{width:100%;border-collapse:separate;border-spacing:0;background:var(--card);border:1px solid var(--line);
  border-radius:8px;overflow:hidden}
th,td{padding:6px 12px;text-align:left;border-bottom:1px solid var(--line);white-space:nowrap}
tr:last-child td{border-bottom:0}
th{background:#f9fafb;font-size:12px;font-weight:600;color:var(--muted);text-transform:uppercase;
  letter-spacing:.04em}
tbody tr:nth-child(even) td{background:#fbfbfc}
.num{text-align:right;font-variant-numeric:tabular-nums}
.id{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"DejaVu Sans Mono",monospace;font-size:13px}
td .id{display:inline-block;max-width:40em;overflow:hidden;text-overflow:ellipsis;vertical-align:bottom}
td .id.mid{max-width:26em}
td .id.short{max-width:14em}
dl.facts{display:grid;grid-template-columns:max-content 1fr;gap:6px 22px;margin:0;background:var(--card);
  border:1px solid var(--line);border-radius:8px;padding:14px 18px}
dl.facts dt{color:var(--muted)}
dl.facts dd{margin:0;overflow-wrap:anywhere}
.muted{color:var(--muted)}
.unit{color:var(--muted);font-size:14px;font-weight:400}
.tag{font-size:12px;padding:1px 8px;border-radius:10px;background:#e0e7ff;color:#3730a3}
.tag.net{background:#fde68a;color:#78350f}
.pager{margin:12px 0;display:flex;gap:16px;align-items:center}
.status{font-size:64px;font-weight:700;color:#d1d5db;margin:10px 0 0}
.sub{display:block;font-size:12px}
.progress{height:14px;background:#e4e7ec;border-radius:7px;overflow:hidden;margin:8px 0 4px}
.progress>div{height:100%;background:var(--accent)}
.progress.done>div{background:#16a34a}
footer{max-width:1180px;margin:0 auto;padding:0 20px 30px;color:var(--muted);font-size:13px}
)";

// Puts a body into the common frame. title is plain text and is escaped here, so a caller that
// escaped it too would show "&amp;" to the reader. body is finished HTML and goes in unchanged.
// With refresh set, the browser reloads the page every 10 seconds.
std::string page(std::string_view title, const std::string& body, bool refresh = false) {
  std::string out = "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  if (refresh) out += "<meta http-equiv=\"refresh\" content=\"10\">\n";
  out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  out += "<title>" + html_escape(title) + " - Kalto explorer</title>\n<style>" + std::string(STYLE) +
         "</style>\n</head>\n<body>\n<header><div class=\"bar\">"
         "<a class=\"brand\" href=\"/\">Kalto explorer</a>"
         "<nav><a href=\"/\">Home</a><a href=\"/mempool\">Mempool</a><a href=\"/network\">Network</a></nav>"
         "<form class=\"search\" action=\"/search\" method=\"get\">"
         "<input type=\"search\" name=\"q\" placeholder=\"Height, block id, transaction id or address\" "
         "aria-label=\"Search\"><button type=\"submit\">Search</button></form>"
         "</div></header>\n<main>\n";
  out += body;
  out += "</main>\n<footer>Read-only view of the node's chain, mempool and peers.</footer>\n</body>\n</html>\n";
  return out;
}

// key is inserted without escaping and is a literal in the calls here; value_html must be escaped
// by the caller.
std::string card(std::string_view key, const std::string& value_html) {
  return "<div class=\"card\"><div class=\"k\">" + std::string(key) + "</div><div class=\"v\">" + value_html +
         "</div></div>";
}

// Gives one term and its value, to be placed inside an open dl element. As with card, the value
// has to be finished HTML.
std::string fact(std::string_view key, const std::string& value_html) {
  return "<dt>" + std::string(key) + "</dt><dd>" + value_html + "</dd>";
}

// A header row; names starting with '#' are numeric columns (the '#' is dropped).
std::string table_head(std::initializer_list<std::string_view> names) {
  // Leaves table and tbody open: the caller appends its rows and then the closing tags.
  std::string out = "<table>\n<thead><tr>";
  for (std::string_view n : names) {
    if (!n.empty() && n[0] == '#') {
      out += "<th class=\"num\">" + std::string(n.substr(1)) + "</th>";
    } else {
      out += "<th>" + std::string(n) + "</th>";
    }
  }
  return out + "</tr></thead>\n<tbody>\n";
}

std::string td(const std::string& html) { return "<td>" + html + "</td>"; }
std::string td_num(const std::string& html) { return "<td class=\"num\">" + html + "</td>"; }

// columns must equal the number of names given to table_head, or the message does not span the
// table.
std::string empty_row(int columns, std::string_view text) {
  return "<tr><td colspan=\"" + std::to_string(columns) + "\" class=\"muted\">" + std::string(text) +
         "</td></tr>\n";
}

// An output without a readable amount adds 0, so one malformed entry does not spoil the page.
uint64_t sum_outputs(const json& tx) {
  uint64_t total = 0;
  for (const json& out : list(tx, "vout")) total += units(field(out, "amount"));
  return total;
}

// Short numbers for chart labels.
std::string label(double v) {
  char buf[32];
  // The absolute value picks the format, so a negative number gets the same precision as its
  // positive twin. Examples: 1234.56 gives "1235", 12 gives "12", 2.5 gives "2.50" and 0.01234
  // gives "0.0123".
  double a = std::fabs(v);
  if (a >= 1000 || a == std::floor(a)) {
    std::snprintf(buf, sizeof buf, "%.0f", v);
  } else if (a >= 1) {
    std::snprintf(buf, sizeof buf, "%.2f", v);
  } else {
    std::snprintf(buf, sizeof buf, "%.3g", v);
  }
  return buf;
}

// One decimal is a tenth of a unit in a drawing 560 units wide. The output needs a decimal point:
// under a locale with a decimal comma, the x,y pairs of the chart lines would be misread.
std::string coord(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

// Covers both kinds of quote, so the result fits inside attribute values as well as between tags.
// It works character by character on the input, so the ampersands it adds are not escaped again;
// calling it twice on the same text would do that.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// One coin is 100,000,000 units, and integer arithmetic keeps the digits exact where a double
// would round large amounts. The remainder needs its leading zeros: 150000000 gives "1.50000000"
// and 5 gives "0.00000005". The largest uint64_t takes 21 characters, well within the buffer.
std::string format_amount(uint64_t units) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%llu.%08llu", static_cast<unsigned long long>(units / 100'000'000),
                static_cast<unsigned long long>(units % 100'000'000));
  return buf;
}

std::string format_time(uint64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  char buf[40];
  // The range test comes first, so gmtime_r is not called for larger values. gmtime_r fills the
  // local tm, unlike gmtime with its shared one, so pages built at the same time cannot disturb
  // each other. A time that cannot be formatted is shown as plain seconds; 0 gives 1970-01-01
  // 00:00:00 UTC.
  if (seconds > static_cast<uint64_t>(253402300799ULL) || !gmtime_r(&t, &tm) ||
      std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) {
    return std::to_string(seconds);
  }
  return buf;
}

// Draws one line chart in fixed drawing units, which the stylesheet scales to the width of the
// page. The plot area is 560 - 58 - 14 = 488 wide and 230 - 30 - 30 = 170 high; the margins hold
// the title, the y values and the heights.
std::string svg_chart(std::string_view title, const std::vector<ChartPoint>& points) {
  constexpr double W = 560, H = 230, LEFT = 58, RIGHT = 14, TOP = 30, BOTTOM = 30;
  const double pw = W - LEFT - RIGHT, ph = H - TOP - BOTTOM;
  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + coord(W) + " " + coord(H) +
                    "\" role=\"img\" aria-label=\"" + html_escape(title) + "\">";
  out += "<title>" + html_escape(title) + "</title>";
  out += "<text x=\"" + coord(LEFT) + "\" y=\"18\" font-size=\"13\" font-weight=\"600\" fill=\"#1d2330\">" +
         html_escape(title) + "</text>";
  out += "<rect x=\"" + coord(LEFT) + "\" y=\"" + coord(TOP) + "\" width=\"" + coord(pw) + "\" height=\"" +
         coord(ph) + "\" fill=\"#fbfcfe\" stroke=\"#e4e7ec\"/>";
  std::vector<ChartPoint> pts;
  for (const ChartPoint& p : points) {
    // A NaN would upset the ordering used for the minimum and maximum, and an infinity would make
    // the scale useless.
    if (std::isfinite(p.x) && std::isfinite(p.y)) pts.push_back(p);
  }
  // Has to return before the minimum and maximum are taken, because those would be end iterators
  // of an empty vector.
  if (pts.empty()) {
    out += "<text x=\"" + coord(LEFT + pw / 2) + "\" y=\"" + coord(TOP + ph / 2) +
           "\" font-size=\"13\" fill=\"#667085\" text-anchor=\"middle\">no data yet</text></svg>";
    return out;
  }
  auto [xlo_it, xhi_it] = std::minmax_element(pts.begin(), pts.end(),
                                              [](const ChartPoint& a, const ChartPoint& b) { return a.x < b.x; });
  auto [ylo_it, yhi_it] = std::minmax_element(pts.begin(), pts.end(),
                                              [](const ChartPoint& a, const ChartPoint& b) { return a.y < b.y; });
  // The bounds are copied out as numbers because the iterators refer to positions in pts, and the
  // sort further down changes what stands there.
  const double xlo = xlo_it->x, xhi = xhi_it->x;
  // The y axis runs over whole steps of 1, 2, 2.5 or 5 times a power of ten, about four of them, so the grid
  // lines carry round values.
  double ylo = std::min(0.0, ylo_it->y);
  // Both bounds are widened to take in 0, so the base line of the shaded area lies inside the
  // plot.
  double yhi = std::max(0.0, yhi_it->y);
  // Happens when the values are all 0. Without a span the logarithm and the divisions below would
  // have nothing to work with.
  if (yhi == ylo) yhi = ylo + 1;
  // For values from 0 to 730, rough is 182.5, magnitude 100 and norm 1.825, so step is 200. The
  // top then moves up to 800 and there are 4 steps.
  const double rough = (yhi - ylo) / 4;
  const double magnitude = std::pow(10.0, std::floor(std::log10(rough)));
  const double norm = rough / magnitude;
  const double step = magnitude * (norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 2.5 ? 2.5 : norm <= 5 ? 5 : 10);
  // The small offset absorbs rounding in the division. Without it, a bound already on a step, with
  // a quotient such as -3.0000000000000004, would move out by a whole extra step; the line below
  // does the same for the top.
  ylo = std::floor(ylo / step + 1e-9) * step;
  yhi = std::ceil(yhi / step - 1e-9) * step;
  // Rounded and not truncated, since a quotient of 3.9999999 would otherwise lose the top grid
  // line.
  const int steps = static_cast<int>(std::lround((yhi - ylo) / step));
  int decimals = 0;
  // Finds the fewest decimals that write step exactly, within a small tolerance. A step of 0.25
  // gives 0.25, 2.5 and then 25, so two decimals; a step of 200 needs none. The limit of 12
  // guarantees that the loop ends.
  while (decimals < 12 && std::fabs(step * std::pow(10.0, decimals) - std::round(step * std::pow(10.0, decimals))) >
                              1e-6 * step * std::pow(10.0, decimals)) {
    ++decimals;
  }
  // With one distinct x the division would be 0 by 0, so the point goes to the middle of the plot.
  auto px = [&](double x) { return xhi == xlo ? LEFT + pw / 2 : LEFT + (x - xlo) / (xhi - xlo) * pw; };
  // SVG counts y downwards, hence the 1 minus: the top value lands on TOP and the bottom value on
  // TOP + ph. On an axis from 0 to 800, 400 lands at 30 + 0.5 * 170 = 115.
  auto py = [&](double y) { return TOP + (1 - (y - ylo) / (yhi - ylo)) * ph; };

  // Grid lines with their values on the left.
  for (int i = 0; i <= steps; ++i) {
    // Computed from i each time, so rounding errors do not add up from line to line.
    const double v = ylo + step * i;
    const std::string y = coord(py(v));
    // The first and last lines would lie on the frame already drawn by the rect, so they get a
    // label but no line.
    if (i > 0 && i < steps) {
      out += "<line x1=\"" + coord(LEFT) + "\" y1=\"" + y + "\" x2=\"" + coord(LEFT + pw) + "\" y2=\"" + y +
             "\" stroke=\"#eef0f3\"/>";
    }
    char text[40];
    // A value that should be 0 can come out as a tiny negative number and print as "-0", so
    // anything far smaller than a step is written as 0.
    std::snprintf(text, sizeof text, "%.*f", decimals, std::fabs(v) < step * 1e-6 ? 0.0 : v);
    out += "<text x=\"" + coord(LEFT - 6) + "\" y=\"" + coord(py(v) + 4) +
           "\" font-size=\"11\" fill=\"#667085\" text-anchor=\"end\">" + html_escape(text) + "</text>";
  }
  // Points in the order of x, so the line does not double back.
  std::sort(pts.begin(), pts.end(), [](const ChartPoint& a, const ChartPoint& b) { return a.x < b.x; });
  std::string line;
  for (const ChartPoint& p : pts) line += (line.empty() ? "" : " ") + coord(px(p.x)) + "," + coord(py(p.y));
  // The shaded polygon starts and ends on the line for 0, not on the lower edge of the plot. When
  // negative intervals push the axis below 0, the shading still lies between the curve and 0.
  const std::string base = coord(py(0));
  out += "<polygon points=\"" + coord(px(pts.front().x)) + "," + base + " " + line + " " + coord(px(pts.back().x)) +
         "," + base + "\" fill=\"#1f5fd6\" fill-opacity=\"0.08\"/>";
  out += "<polyline points=\"" + line +
         "\" fill=\"none\" stroke=\"#1f5fd6\" stroke-width=\"1.6\" stroke-linejoin=\"round\"/>";
  // A polyline with a single point draws nothing, so a lone value gets a dot.
  if (pts.size() == 1) {
    out += "<circle cx=\"" + coord(px(pts[0].x)) + "\" cy=\"" + coord(py(pts[0].y)) + "\" r=\"3\" fill=\"#1f5fd6\"/>";
  }
  // The first and last heights under the axis.
  const std::string ty = coord(TOP + ph + 18);
  out += "<text x=\"" + coord(LEFT) + "\" y=\"" + ty + "\" font-size=\"11\" fill=\"#667085\">" +
         html_escape(label(xlo)) + "</text>";
  out += "<text x=\"" + coord(LEFT + pw) + "\" y=\"" + ty +
         "\" font-size=\"11\" fill=\"#667085\" text-anchor=\"end\">" + html_escape(label(xhi)) + "</text>";
  out += "<text x=\"" + coord(LEFT + pw / 2) + "\" y=\"" + ty +
         "\" font-size=\"11\" fill=\"#98a2b3\" text-anchor=\"middle\">block height</text>";
  return out + "</svg>";
}

// Takes at most CHART_BLOCKS points. The home page passes one block more than that, which is there
// as a parent for the interval chart and is left out here.
std::vector<ChartPoint> difficulty_points(const std::vector<BlockSummary>& newest_first) {
  std::vector<ChartPoint> out;
  for (size_t i = 0; i < newest_first.size() && i < CHART_BLOCKS; ++i) {
    out.push_back({static_cast<double>(newest_first[i].height), newest_first[i].diff});
  }
  return out;
}

std::vector<ChartPoint> interval_points(const std::vector<BlockSummary>& newest_first) {
  std::vector<ChartPoint> out;
  // A block needs its successor in the list as parent, so the oldest one gets no interval. Writing
  // i + 1 < size() also handles an empty list, where size() - 1 would wrap around.
  for (size_t i = 0; i + 1 < newest_first.size() && i < CHART_BLOCKS; ++i) {
    const BlockSummary& b = newest_first[i];
    const BlockSummary& parent = newest_first[i + 1];
    // An interval counted from the block at height 0 is left out, and so is a pair that is not
    // parent and child. The times are converted to double before the subtraction, as unsigned
    // values would wrap when the child is stamped earlier.
    if (parent.height == 0 || parent.height + 1 != b.height) continue;
    // Block times need not rise, so an interval may be negative.
    out.push_back({static_cast<double>(b.height), static_cast<double>(b.time) - static_cast<double>(parent.time)});
  }
  return out;
}

// Estimates how many hashes a block takes on average: the 2^256 possible hash values divided by
// the target that a hash must not exceed. For bits 0x1d00ffff the exponent is 29 and the mantissa
// 65535, so the target is 65535 * 2^208 and the result about 4.295 billion.
double expected_hashes(uint32_t bits) {
  // The compact form: a 23-bit mantissa times 256^(exponent - 3); the sign bit is ignored, as block checks do.
  const int exponent = static_cast<int>(bits >> 24);
  // An exponent below 3 makes the scale a fraction, so the mantissa is shifted right instead and
  // its low bytes drop out, as in integer arithmetic.
  const uint32_t mantissa = bits & 0x7FFFFF;
  const double target = exponent >= 3 ? std::ldexp(static_cast<double>(mantissa), 8 * (exponent - 3))
                                      : static_cast<double>(mantissa >> (8 * (3 - exponent)));
  // The lower bound of 1 keeps a zero mantissa from causing a division by zero. 2^256 itself fits
  // easily into a double.
  return std::ldexp(1.0, 256) / std::max(1.0, target);
}

// Estimates the rate at each block from a window that reaches back from it: the expected work of
// the blocks in the window, divided by the time they took. Averaging over several blocks evens out
// the large chance variation of single intervals.
std::vector<ChartPoint> hashrate_points(const std::vector<BlockSummary>& newest_first) {
  std::vector<ChartPoint> out;
  const size_t n = newest_first.size();
  for (size_t i = 0; i < n && i < CHART_BLOCKS; ++i) {
    double work = 0;
    size_t j = i;  // the window's oldest block so far; its parent is newest_first[j + 1]
    size_t blocks = 0;
    // The window ends early at the end of the list, at a gap in the heights or before a parent at
    // height 0. Blocks near the old end of the list are therefore averaged over fewer intervals.
    while (blocks < HASHRATE_WINDOW && j + 1 < n && newest_first[j + 1].height + 1 == newest_first[j].height &&
           newest_first[j + 1].height > 0) {
      // Work is counted for block j while the time is measured from its parent, so sums and
      // intervals match. Three blocks of 600 hashes stamped 160, 220 and 280 after a parent
      // stamped 100 give 1800 / 180 = 10 hashes per second.
      work += expected_hashes(newest_first[j].bits);
      ++blocks;
      ++j;
    }
    // Without a usable parent there is no interval, and the block gets no point; a 0 would look
    // like a real drop in the rate.
    if (blocks == 0) continue;
    // Block times need not rise: a window whose newest block is stamped no later than its start says nothing.
    const double span = static_cast<double>(newest_first[i].time) - static_cast<double>(newest_first[j].time);
    if (span <= 0) continue;
    // span is at least 1 here because the times are whole seconds, so the quotient stays finite.
    out.push_back({static_cast<double>(newest_first[i].height), work / span});
  }
  return out;
}

std::string format_hashrate(double per_second) {
  static const char* const UNITS[] = {"H/s", "kH/s", "MH/s", "GH/s", "TH/s", "PH/s", "EH/s"};
  // A NaN, an infinity or a negative rate has no sensible unit and shows as a question mark.
  if (!std::isfinite(per_second) || per_second < 0) return "?";
  size_t unit = 0;
  // Divides by 1000 until the number is below 1000 or the last unit is reached, beyond which it
  // just grows. 1234567 becomes 1.23 MH/s after two rounds.
  while (per_second >= 1000 && unit + 1 < std::size(UNITS)) {
    per_second /= 1000;
    ++unit;
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%.2f %s", per_second, UNITS[unit]);
  return buf;
}

// Shows the two largest units and drops the rest without rounding. 75 gives "1m 15s"; 3725 gives
// 3725 / 3600 = 1 and 125 / 60 = 2, so "1h 02m"; 90061 gives "1d 01h". The second number is padded
// to two digits.
std::string format_duration(uint64_t seconds) {
  char buf[48];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%llus", static_cast<unsigned long long>(seconds));
  } else if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%llum %02llus", static_cast<unsigned long long>(seconds / 60),
                  static_cast<unsigned long long>(seconds % 60));
  } else if (seconds < 86400) {
    std::snprintf(buf, sizeof buf, "%lluh %02llum", static_cast<unsigned long long>(seconds / 3600),
                  static_cast<unsigned long long>(seconds % 3600 / 60));
  } else {
    std::snprintf(buf, sizeof buf, "%llud %02lluh", static_cast<unsigned long long>(seconds / 86400),
                  static_cast<unsigned long long>(seconds % 86400 / 3600));
  }
  return buf;
}

// The cards come from the chaininfo reply, while the charts and the table come from the walked
// blocks.
std::string render_home(const json& info, const std::vector<BlockSummary>& newest_first) {
  std::string body = "<h1>Chain overview <span class=\"tag net\">" + esc(field(info, "net")) + "</span></h1>\n";
  body += "<div class=\"cards\">";
  body += card("Network", esc(field(info, "net")));
  body += card("Height", esc(field(info, "height")));
  body += card("Difficulty", fixed(field(info, "difficulty"), 3));
  body += card("Supply (Kalto)", coins(field(info, "supply")));
  body += card("Mempool", esc(field(info, "mempool")) + " <span class=\"unit\">tx</span>");
  body += "</div>\n";

  // The chart titles count these points and not the blocks, since blocks without a usable interval
  // or time span are left out of the series.
  const std::vector<ChartPoint> diffs = difficulty_points(newest_first);
  const std::vector<ChartPoint> gaps = interval_points(newest_first);
  const std::vector<ChartPoint> rates = hashrate_points(newest_first);
  body += "<div class=\"charts\"><div class=\"chart\">" +
          svg_chart("Difficulty, last " + std::to_string(diffs.size()) + " blocks", diffs) +
          "</div><div class=\"chart\">" +
          svg_chart("Block interval (seconds), last " + std::to_string(gaps.size()) + " blocks", gaps) +
          "</div><div class=\"chart\">" +
          svg_chart("Network hash rate (hashes/s), last " + std::to_string(rates.size()) + " blocks", rates) +
          "</div></div>\n";

  body += "<h2>Latest blocks</h2>\n";
  body += table_head({"Height", "Block id", "Time", "#Transactions", "#Size (bytes)"});
  for (size_t i = 0; i < newest_first.size() && i < HOME_TABLE_BLOCKS; ++i) {
    const BlockSummary& b = newest_first[i];
    // Links the block once by height and once by id. The id keeps naming this block, while the
    // height names whichever block the node holds there when the link is opened.
    body += "<tr>" + td(link("block", number(b.height), number(b.height))) +
            td(link("block", b.hash, html_escape(b.hash), "id")) + td(format_time(b.time)) +
            td_num(number(b.txs)) + td_num(number(b.size)) + "</tr>\n";
  }
  if (newest_first.empty()) body += empty_row(5, "No blocks.");
  body += "</tbody></table>\n";
  body += "<p class=\"muted\">Tip " + id_link("block", field(info, "tip")) +
          ". This page reloads every 10 seconds.</p>\n";
  return page("Home", body, /*refresh=*/true);
}

std::string render_block(const json& block) {
  const json& height = field(block, "height");
  std::string body = "<h1>Block " + esc(height) + "</h1>\n<dl class=\"facts\">";
  body += fact("Block id", "<span class=\"id\">" + esc(field(block, "hash")) + "</span>");
  body += fact("Height", esc(height));
  const json& prev = field(block, "prev");
  // An id of zeros names no block that could be opened, so it is shown without a link.
  body += fact("Previous block", all_zero(raw(prev)) ? "<span class=\"id muted\">" + esc(prev) + "</span> (none)"
                                                     : id_link("block", prev));
  body += fact("Merkle root", "<span class=\"id\">" + esc(field(block, "merkle")) + "</span>");
  body += fact("Time", when(field(block, "time")));
  body += fact("Bits", esc(field(block, "bits")));
  body += fact("Difficulty", fixed(field(block, "diff"), 3));
  body += fact("Nonce", esc(field(block, "nonce")));
  body += fact("Size", esc(field(block, "size")) + " bytes");
  // The count is the length of the list itself, so it agrees with the rows below even if the reply
  // carries other figures.
  const json& txs = list(block, "txs");
  body += fact("Transactions", number(txs.size()));
  body += "</dl>\n<h2>Transactions</h2>\n";
  body += table_head({"#Index", "Transaction id", "Kind", "#Inputs", "#Outputs", "#Total out (Kalto)"});
  size_t index = 0;
  for (const json& tx : txs) {
    // Comparing JSON with true is false for a missing field and for the text "true"; only a real
    // boolean marks a coinbase.
    const bool coinbase = field(tx, "coinbase") == true;
    body += "<tr>" + td_num(number(index++)) + td(id_link("tx", field(tx, "txid"))) +
            td(coinbase ? "<span class=\"tag\">coinbase</span>" : "payment") +
            td_num(number(list(tx, "vin").size())) + td_num(number(list(tx, "vout").size())) +
            td_num(format_amount(sum_outputs(tx))) + "</tr>\n";
  }
  if (txs.empty()) body += empty_row(6, "No transactions.");
  body += "</tbody></table>\n";
  return page("Block " + raw(height), body);
}

// sources maps a source txid to an object whose "vout" array holds the spent outputs at their own
// indexes; an empty object is fine and leaves the amounts unknown. The tables are built first
// because the totals shown above them are collected along the way.
std::string render_tx(const json& tx, const json& sources) {
  const bool coinbase = field(tx, "coinbase") == true;
  const json& vin = list(tx, "vin");
  const json& vout = list(tx, "vout");
  const uint64_t total_out = sum_outputs(tx);

  std::string inputs = table_head({"#Index", "Spends output", "Address", "#Amount (Kalto)"});
  uint64_t total_in = 0;
  // Becomes false at the first input without a readable amount and stays false, since a partial
  // sum would give a wrong total and a wrong fee.
  bool all_known = !coinbase;
  size_t index = 0;
  for (const json& in : vin) {
    inputs += "<tr>" + td_num(number(index++));
    // Such an input creates coins and has no source output, so its row is completed here and the
    // lookup is skipped.
    if (field(in, "coinbase") == true) {
      inputs += td("<span class=\"tag\">coinbase</span> new coins") + td("") + td_num("") + "</tr>\n";
      continue;
    }
    const json& src = field(in, "txid");
    const json& n = field(in, "index");
    inputs += td(link("tx", raw(src), "<span class=\"id short\">" + esc(src) + "</span>:" + esc(n)));
    // The temporary key string lives until the end of this statement, and the reference that field
    // returns points into sources, not into the key.
    const json& spent = field(sources, raw(src).c_str());
    const json& outs = list(spent, "vout");
    // The range check precedes the indexing, as reading past the end of a const JSON array is
    // undefined. A null filler inside the range yields an empty address and amount, and then
    // clears all_known through the amount.
    if (is_units(n) && units(n) < outs.size()) {
      const json& out = outs[units(n)];
      inputs += td(id_link("address", field(out, "addr"), "id mid")) + td_num(coins(field(out, "amount")));
      total_in += units(field(out, "amount"));
      all_known = all_known && is_units(field(out, "amount"));
    } else {
      inputs += td("<span class=\"muted\">?</span>") + td_num("?");
      all_known = false;
    }
    inputs += "</tr>\n";
  }
  if (vin.empty()) inputs += empty_row(4, "No inputs.");
  inputs += "</tbody></table>\n";

  std::string outputs = table_head({"#Index", "Address", "#Amount (Kalto)"});
  index = 0;
  for (const json& out : vout) {
    outputs += "<tr>" + td_num(number(index++)) + td(id_link("address", field(out, "addr"))) +
               td_num(coins(field(out, "amount"))) + "</tr>\n";
  }
  if (vout.empty()) outputs += empty_row(3, "No outputs.");
  outputs += "</tbody></table>\n";

  std::string body = "<h1>Transaction</h1>\n<dl class=\"facts\">";
  body += fact("Transaction id", "<span class=\"id\">" + esc(field(tx, "txid")) + "</span>");
  body += fact("Status", "confirmed, " + esc(field(tx, "confirmations")) + " confirmations");
  body += fact("Block", link("block", raw(field(tx, "block")), esc(field(tx, "block"))) + " &middot; " +
                            id_link("block", field(tx, "blockhash")));
  body += fact("Time", when(field(tx, "time")));
  body += fact("Kind", coinbase ? "coinbase (block reward and fees)" : "payment");
  if (!coinbase) {
    body += fact("Total in", all_known ? format_amount(total_in) + " Kalto" : "<span class=\"muted\">unknown</span>");
  }
  body += fact("Total out", format_amount(total_out) + " Kalto");
  if (!coinbase) {
    // The subtraction is unsigned, so inputs of 500 and outputs of 700 would wrap to a huge fee.
    // That case shows as unknown, like a missing amount.
    body += fact("Fee", all_known && total_in >= total_out ? format_amount(total_in - total_out) + " Kalto"
                                                           : "<span class=\"muted\">unknown</span>");
  }
  body += "</dl>\n<h2>Inputs (" + number(vin.size()) + ")</h2>\n" + inputs;
  body += "<h2>Outputs (" + number(vout.size()) + ")</h2>\n" + outputs;
  return page("Transaction " + raw(field(tx, "txid")), body);
}

// Works from one getmempool entry, which differs from a gettx reply: "vin" and "vout" are shown
// here as single values and not walked as lists.
std::string render_pending_tx(const json& entry) {
  std::string body = "<h1>Transaction</h1>\n<dl class=\"facts\">";
  body += fact("Transaction id", "<span class=\"id\">" + esc(field(entry, "txid")) + "</span>");
  body += fact("Status", "unconfirmed, waiting in the node's <a href=\"/mempool\">mempool</a>");
  body += fact("Size", esc(field(entry, "size")) + " bytes");
  body += fact("Fee", coins(field(entry, "fee")) + " Kalto");
  body += fact("Inputs", esc(field(entry, "vin")));
  body += fact("Outputs", esc(field(entry, "vout")));
  body += fact("Total out", coins(field(entry, "total_out")) + " Kalto");
  body += "</dl>\n<p class=\"muted\">Its inputs and outputs are listed here once a block confirms it.</p>\n";
  return page("Transaction " + raw(field(entry, "txid")), body);
}

std::string render_address(std::string_view address, const json& history, const std::vector<Coin>& coin_list,
                           size_t page_no) {
  const json& txs = list(history, "txs");
  uint64_t balance = 0;
  // The balance covers the whole coin list, not just the coins on the page being shown.
  for (const Coin& c : coin_list) balance += c.amount;
  // One page number drives both tables, so the longer list decides how many pages there are.
  const size_t rows = std::max(coin_list.size(), txs.size());
  // Adding one less than the page size rounds the division up. If a page held 50 rows, 101 rows
  // would give (101 + 49) / 50 = 3. Empty lists still make one page.
  const size_t pages = std::max<size_t>(1, (rows + ADDRESS_PAGE_ROWS - 1) / ADDRESS_PAGE_ROWS);
  // Page 0 is treated like page 1, because subtracting 1 from an unsigned 0 would wrap. Page 3
  // skips two pages of rows.
  const size_t first = (page_no == 0 ? 0 : page_no - 1) * ADDRESS_PAGE_ROWS;
  // The address comes from the request path, so it is encoded again before it becomes part of a
  // link.
  const std::string self = "/address/" + html_escape(segment(address));

  std::string body = "<h1>Address</h1>\n<p class=\"id\">" + html_escape(address) + "</p>\n<div class=\"cards\">";
  body += card("Balance (Kalto)", format_amount(balance));
  body += card("Coins", number(coin_list.size()));
  body += card("Transactions", esc(field(history, "txcount")));
  body += "</div>\n";

  // Built once and inserted both above and below the tables; it stays empty when everything fits
  // on one page.
  std::string pager;
  if (pages > 1) {
    pager = "<div class=\"pager\">";
    if (page_no > 1) pager += "<a href=\"" + self + "?page=" + number(page_no - 1) + "\">&larr; newer</a>";
    pager += "<span class=\"muted\">page " + number(page_no) + " of " + number(pages) + "</span>";
    if (page_no < pages) pager += "<a href=\"" + self + "?page=" + number(page_no + 1) + "\">older &rarr;</a>";
    pager += "</div>\n";
  }
  body += pager;

  body += "<h2>Coins</h2>\n" + table_head({"Output", "#Height", "Kind", "#Amount (Kalto)"});
  for (size_t i = first; i < coin_list.size() && i < first + ADDRESS_PAGE_ROWS; ++i) {
    const Coin& c = coin_list[i];
    body += "<tr>" +
            td(link("tx", c.txid, "<span class=\"id\">" + html_escape(c.txid) + "</span>:" + number(c.index))) +
            td_num(link("block", number(c.height), number(c.height))) +
            td(c.coinbase ? "<span class=\"tag\">coinbase</span>" : "payment") + td_num(format_amount(c.amount)) +
            "</tr>\n";
  }
  // The shorter list can run out while the other still has pages, so the text distinguishes an
  // address without coins from a page past their end.
  if (first >= coin_list.size()) body += empty_row(4, coin_list.empty() ? "No coins." : "No more coins.");
  body += "</tbody></table>\n";

  body += "<h2>Transactions</h2>\n" +
          table_head({"Transaction id", "#Height", "Time", "#Received (Kalto)", "#Sent (Kalto)"});
  for (size_t i = first; i < txs.size() && i < first + ADDRESS_PAGE_ROWS; ++i) {
    const json& t = txs[i];
    const json& h = field(t, "height");
    body += "<tr>" + td(id_link("tx", field(t, "txid"), "id mid")) + td_num(link("block", raw(h), esc(h))) +
            td(when(field(t, "time"))) + td_num(coins(field(t, "received"))) + td_num(coins(field(t, "sent"))) +
            "</tr>\n";
  }
  if (first >= txs.size()) body += empty_row(5, txs.empty() ? "No transactions." : "No more transactions.");
  body += "</tbody></table>\n";
  const json& count = field(history, "txcount");
  // A total above the number of listed rows means the node sent just a part of the history, so the
  // reader is told that the pages do not cover it all.
  if (is_units(count) && units(count) > txs.size()) {
    body += "<p class=\"muted\">The node lists the newest " + number(txs.size()) + " of " + esc(count) +
            " transactions.</p>\n";
  }
  body += pager;
  return page("Address " + std::string(address), body);
}

namespace {

// A rate from the node as hashes per second with its unit, or the value as text when it is not a number.
std::string hashrate(const json& v) { return v.is_number() ? format_hashrate(v.get<double>()) : esc(v); }

// Text or a negative number is shown as it came, and a missing value leaves the cell empty.
std::string duration(const json& v) { return is_units(v) ? format_duration(units(v)) : esc(v); }

}  // namespace

// Combines four replies, of which peers is expected to be an array itself and the others objects.
std::string render_network(const json& peers, const json& network, const json& sync, const json& mining) {
  std::string body = "<h1>Network <span class=\"tag net\">" + esc(field(network, "net")) + "</span></h1>\n";
  body += "<div class=\"cards\">";
  body += card("Connections", esc(field(network, "connections")) + " <span class=\"unit\">" +
                                  esc(field(network, "inbound")) + " in, " + esc(field(network, "outbound")) +
                                  " out</span>");
  body += card("Listening port", esc(field(network, "port")));
  body += card("Address book", esc(field(network, "addresses")));
  body += card("Banned", esc(field(network, "banned")));
  body += card("Node hash rate", hashrate(field(mining, "hashrate")));
  body += card("Network hash rate", hashrate(field(mining, "net_hashrate")));
  body += card("Difficulty", fixed(field(mining, "difficulty"), 3));
  body += "</div>\n";

  // The bar's width is a number the page computes, never text from the node.
  const json& progress = field(sync, "progress");
  // A missing or non-numeric progress draws an empty bar. The clamp applies to the bar alone: the
  // figure printed beside it is the node's own value.
  const double percent = progress.is_number() ? std::clamp(progress.get<double>(), 0.0, 100.0) : 0.0;
  const bool syncing = field(sync, "syncing") == true;
  char width[32];
  std::snprintf(width, sizeof width, "%.1f", percent);
  body += "<h2>Sync</h2>\n<dl class=\"facts\">";
  body += fact("State", syncing ? std::string("syncing") : std::string("in step with its peers"));
  // A node ahead of every peer is at the best height there is.
  const json& height = field(sync, "height");
  const json& best = field(sync, "best");
  // With a height of 120 and a best of 118 this gives "120 of 120". If either is not a whole
  // number they cannot be compared, and the node's best is shown as it came.
  const std::string best_html =
      is_units(height) && is_units(best) ? number(std::max(units(height), units(best))) : esc(best);
  body += fact("Height", esc(height) + " of " + best_html +
                             " <span class=\"muted\">(the best height it or a peer has shown)</span>");
  body += fact("Progress", fixed(progress, 1) + "%<div class=\"progress" + std::string(syncing ? "" : " done") +
                               "\"><div style=\"width:" + std::string(width) + "%\"></div></div>");
  body += fact("Blocks per second", fixed(field(sync, "blocks_per_sec"), 2) +
                                        " <span class=\"muted\">(over the last minute)</span>");
  const json& eta = field(sync, "eta_secs");
  // A missing field also reads as null and shows as unknown, whereas duration would leave the
  // place blank.
  body += fact("Time to the best height", eta.is_null() ? std::string("<span class=\"muted\">unknown</span>")
                                                        : duration(eta));
  const json& threads = field(mining, "threads");
  body += fact("Mining", field(mining, "mining") == true
                             ? esc(threads) + " thread(s), " + esc(field(mining, "blocks_found")) +
                                   " block(s) found since start"
                             : std::string("no"));
  body += "</dl>\n";

  // Static, so that both arms of the choice below are lvalues of the same type and rows refers to
  // the data without copying it.
  static const json no_rows = json::array();
  const json& rows = peers.is_array() ? peers : no_rows;
  body += "<h2>Peers (" + number(rows.size()) + ")</h2>\n";
  body += table_head({"Address", "Direction", "#Height", "Connected", "#Bytes in", "#Bytes out", "#Msgs in/out",
                      "#Score", "Last block", "#RTT (ms)"});
  for (const json& p : rows) {
    const json& last = field(p, "last_block");
    const json& rtt = field(p, "rtt_ms");
    std::string address = "<span class=\"id\">" + esc(field(p, "addr")) + "</span>";
    const std::string advertised = raw(field(p, "advertised"));
    // The second address is shown only if it tells the reader something new, so an empty one or a
    // repeat of the connection's address is left out.
    if (!advertised.empty() && advertised != raw(field(p, "addr"))) {
      address += " <span class=\"muted sub\">(listens on " + html_escape(advertised) + ")</span>";
    }
    body += "<tr>" + td(address) + td(esc(field(p, "direction"))) + td_num(esc(field(p, "height"))) +
            td(duration(field(p, "connected_secs"))) + td_num(esc(field(p, "bytes_recv"))) +
            td_num(esc(field(p, "bytes_sent"))) +
            td_num(esc(field(p, "msgs_recv")) + " / " + esc(field(p, "msgs_sent"))) +
            td_num(esc(field(p, "misbehaviour"))) +
            td(is_units(last) && units(last) > 0 ? link("block", raw(last), esc(last))
                                                 : std::string("<span class=\"muted\">none</span>")) +
            td_num(rtt.is_null() ? std::string("<span class=\"muted\">-</span>") : fixed(rtt, 1)) + "</tr>\n";
  }
  if (rows.empty()) body += empty_row(10, "No connections.");
  body += "</tbody></table>\n";
  body += "<p class=\"muted\">Scores are misbehaviour points of the peer's IP (100 bans it for an hour). This page "
          "reloads every 10 seconds.</p>\n";
  return page("Network", body, /*refresh=*/true);
}

// The transaction count is the node's own figure, while the size and fee totals are added up here
// from the listed entries, where an unreadable value counts as 0.
std::string render_mempool(const json& pool) {
  const json& txs = list(pool, "txs");
  uint64_t bytes = 0, fees = 0;
  for (const json& t : txs) {
    bytes += units(field(t, "size"));
    fees += units(field(t, "fee"));
  }
  std::string body = "<h1>Mempool</h1>\n<div class=\"cards\">";
  body += card("Transactions", esc(field(pool, "count")));
  body += card("Size (bytes)", number(bytes));
  body += card("Fees (Kalto)", format_amount(fees));
  body += "</div>\n<h2>Waiting transactions</h2>\n";
  body += table_head({"Transaction id", "#Size (bytes)", "#Fee (Kalto)", "#Fee rate (units/byte)", "#Inputs",
                      "#Outputs", "#Total out (Kalto)"});
  for (const json& t : txs) {
    const uint64_t size = units(field(t, "size"));
    // Stays a question mark when the size is 0 or unreadable, which avoids a division by zero. A
    // fee of 500 units for 250 bytes gives "2.0".
    char rate[32] = "?";
    if (size > 0) std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(units(field(t, "fee"))) / size);
    body += "<tr>" + td(id_link("tx", field(t, "txid"), "id mid")) + td_num(esc(field(t, "size"))) +
            td_num(coins(field(t, "fee"))) + td_num(rate) + td_num(esc(field(t, "vin"))) +
            td_num(esc(field(t, "vout"))) + td_num(coins(field(t, "total_out"))) + "</tr>\n";
  }
  if (txs.empty()) body += empty_row(7, "The mempool is empty.");
  body += "</tbody></table>\n";
  return page("Mempool", body);
}

// title and detail are plain text and are escaped here, so callers can pass a request path or the
// node's reason directly and must not escape it beforehand.
std::string render_error(int status, std::string_view title, std::string_view detail) {
  std::string body = "<p class=\"status\">" + std::to_string(status) + "</p>\n<h1>" + html_escape(title) +
                     "</h1>\n<p>" + html_escape(detail) + "</p>\n<p><a href=\"/\">Back to the overview</a></p>\n";
  return page(title, body);
}

}  // namespace explorer
