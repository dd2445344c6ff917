// kalto-explorer: a read-only block explorer in the browser. Serves plain HTML pages on 127.0.0.1 only and builds
// each one from the explorer queries of a node's RPC port at the time of the request. A node that is down gives a
// 503 page, a query the node refuses a 404 page with its reason; nothing the node says can end the program.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "explorer/http_server.h"
#include "explorer/node_query.h"
#include "explorer/render.h"
#include "util/text.h"

namespace {

using explorer::HttpRequest;
using explorer::HttpResponse;
using explorer::Outcome;
using explorer::Reply;
using nlohmann::json;

constexpr const char* USAGE =
    "usage: kalto-explorer [-rpcport=N] [-port=M]\n"
    "  -rpcport=N  the node's RPC port on 127.0.0.1 (default 9334)\n"
    "  -port=M     serve the explorer on 127.0.0.1:M (default 8080)\n";

// Output indexes past this are not laid out for the transaction page (a transaction within the size limit has
// fewer outputs); such an input shows without its amount.
constexpr uint64_t MAX_OUTPUT_INDEX = 10'000;

// Page numbers past this are no page of any address (a page shows a few dozen transactions).
constexpr uint64_t MAX_PAGE = 999'999'999;

// A port option's value: 1 to 65535 in plain decimal digits.
std::optional<uint16_t> read_port(std::string_view text) {
  // The range passed here ends at 65535, the largest uint16_t, so the cast below loses nothing.
  // Text that read_decimal does not accept comes back as nullopt, which main reports as a bad
  // argument.
  const std::optional<uint64_t> port = read_decimal(text, 1, 65535);
  if (!port) return std::nullopt;
  return static_cast<uint16_t>(*port);
}

// The empty string counts as not numeric, so a blank search falls past the height lookup in search
// and ends at its hint page.
bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == s.npos; }

// Either letter case passes. The pool lookup in pooled ignores case to match, so an id typed in
// capitals still finds its pending transaction.
bool hex64(std::string_view s) { return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == s.npos; }

// Turns one request into node queries and one finished response. Each handler stops at the first
// query it cannot do without and passes that reply to fail. Site has no lock of its own: node_ is
// not changed after construction, and cache_ guards itself with its mutex.
class Site {
 public:
  explicit Site(uint16_t rpc_port) : node_(rpc_port, explorer::NODE_TIMEOUTS) {}

  // Asks for the tip first, then walks back from it through the cache, so a reload fetches just
  // the blocks that are new since the last whole walk.
  void home(HttpResponse& res) {
    Reply info = node_.query("chaininfo");
    if (info.outcome != Outcome::Ok) return fail(info, res);
    const json& tip = info.json["tip"];
    // The walk needs a text id to start from, so a tip that is missing or of another type is
    // reported as an unreadable reply, with a reason written here.
    if (!tip.is_string()) return fail({Outcome::Unreadable, {}, "a chaininfo reply without a tip"}, res);
    std::vector<explorer::BlockSummary> blocks;
    std::string reason;
    // One more than the charts span: the oldest interval needs its block's parent.
    Outcome o = cache_.walk(tip.get<std::string>(), explorer::CHART_BLOCKS + 1, explorer::fetch_from(node_),
                            &blocks, &reason);
    if (o != Outcome::Ok) return fail({o, {}, reason}, res);
    send(res, 200, explorer::render_home(info.json, blocks));
  }

  // The argument may be a height or a block id, since the pages and search link to blocks both
  // ways; the node tells them apart.
  void block(const std::string& which, HttpResponse& res) {
    Reply r = node_.query("getblock", which);
    if (r.outcome != Outcome::Ok) return fail(r, res);
    send(res, 200, explorer::render_block(r.json));
  }

  void tx(const std::string& txid, HttpResponse& res) {
    Reply r = node_.query("gettx", txid);
    // Only a refusal leads to the pool: an unreachable or unreadable node goes straight to fail
    // below. Text that is not 64 hex digits cannot match a pooled id here, so it costs no second
    // query.
    if (r.outcome == Outcome::Rejected && hex64(txid)) {
      // The node's query covers the chain only; a transaction still in the pool has a page of its own.
      Reply pool = node_.query("getmempool");
      if (pool.outcome != Outcome::Ok) return fail(pool, res);
      // The entry points into pool.json, so the page has to be built while pool is still in scope.
      // If nothing matches, control falls through and the visitor sees the refusal from gettx.
      if (const json* entry = pooled(pool.json, txid)) return send(res, 200, explorer::render_pending_tx(*entry));
    }
    if (r.outcome != Outcome::Ok) return fail(r, res);
    // The coins the inputs spent come in one query (the node reads them from the block's undo record), so a page
    // costs at most three queries however many inputs the transaction has.
    Reply spent = node_.query("getspent", txid);
    // Other failures of this query are tolerated: sources_of then returns an empty object and the
    // page shows its inputs without amounts.
    if (spent.outcome == Outcome::Unreachable) return fail(spent, res);
    send(res, 200, explorer::render_tx(r.json, sources_of(r.json, spent)));
  }

  // The spent outputs by input, in the form render_tx reads: source txid -> {"vout": [.., output at its index]}.
  // Anything missing or malformed leaves that input without an amount.
  static json sources_of(const json& tx, const Reply& spent) {
    json sources = json::object();
    if (spent.outcome != Outcome::Ok) return sources;
    // value returns a new object, and binding it to a const reference keeps it alive to the end of
    // the function.
    const json& vin = tx.value("vin", json::array());
    const json& coins = spent.json.value("spent", json::array());
    // Coins are matched to inputs by position alone, so a list of another length could pair
    // amounts with the wrong inputs. It is dropped whole.
    if (!vin.is_array() || !coins.is_array() || coins.size() != vin.size()) return sources;
    for (size_t i = 0; i < vin.size(); ++i) {
      const json& in = vin[i];
      // The type checks come before the get calls, which throw on a mismatch. The bound on the
      // index also limits the padding below, which grows with the index rather than with the
      // number of inputs.
      if (!in.is_object() || !in.contains("txid") || !in["txid"].is_string() || !in.contains("index") ||
          !in["index"].is_number_unsigned() || in["index"].get<uint64_t>() >= MAX_OUTPUT_INDEX) {
        continue;
      }
      // Indexing creates the entry as null on first use, and push_back turns null into an array.
      // For index 2 the loop adds three nulls and the result is [null, null, coin]. A later input
      // spending index 0 of the same transaction fills its slot in that same array.
      json& vout = sources[in["txid"].get<std::string>()]["vout"];
      const size_t index = in["index"].get<size_t>();
      while (vout.size() <= index) vout.push_back(nullptr);
      vout[index] = coins[i];
    }
    return sources;
  }

  // The page number is checked before the node is asked, so a bad one costs no query. An absent
  // number means page 1.
  void address(const std::string& address, const std::string& page_text, HttpResponse& res) {
    size_t page = 1;
    if (!page_text.empty()) {
      const std::optional<uint64_t> number = read_decimal(page_text, 1, MAX_PAGE);
      if (!number) return send(res, 404, explorer::render_error(404, "No such page", "Pages are numbered from 1."));
      page = static_cast<size_t>(*number);
    }
    Reply history = node_.query("getaddrtxs", address);
    if (history.outcome != Outcome::Ok) return fail(history, res);
    std::vector<explorer::Coin> coins;
    // The coins arrive through a separate query in its own text format, and the balance is
    // computed from them, so a failure here ends the page.
    Reply utxos = node_.utxos(address, &coins);
    if (utxos.outcome != Outcome::Ok) return fail(utxos, res);
    send(res, 200, explorer::render_address(address, history.json, coins, page));
  }

  // Four queries; the page needs them all.
  void network(HttpResponse& res) {
    Reply peers = node_.query("getpeerinfo");
    if (peers.outcome != Outcome::Ok) return fail(peers, res);
    Reply info = node_.query("getnetworkinfo");
    if (info.outcome != Outcome::Ok) return fail(info, res);
    Reply sync = node_.query("getsyncinfo");
    if (sync.outcome != Outcome::Ok) return fail(sync, res);
    Reply mining = node_.query("getmininginfo");
    if (mining.outcome != Outcome::Ok) return fail(mining, res);
    send(res, 200, explorer::render_network(peers.json, info.json, sync.json, mining.json));
  }

  void mempool(HttpResponse& res) {
    Reply r = node_.query("getmempool");
    if (r.outcome != Outcome::Ok) return fail(r, res);
    send(res, 200, explorer::render_mempool(r.json));
  }

  // A height, block id, transaction id or address, decided by asking the node in that order.
  void search(std::string q, HttpResponse& res) {
    const size_t from = q.find_first_not_of(" \t");
    // Trims blanks at both ends: for "  12 " from is 2, the last other character is at 3, and
    // substr(2, 2) gives "12". Text of blanks alone becomes empty.
    q = from == q.npos ? "" : q.substr(from, q.find_last_not_of(" \t") - from + 1);
    if (all_digits(q)) {
      Reply r = node_.query("getblock", q);
      if (r.outcome != Outcome::Ok) return fail(r, res);
      return redirect(res, "/block/" + q);
    }
    if (!hex64(q)) {
      return send(res, 404, explorer::render_error(404, "Nothing found",
                                                   "Search for a block height, or a block id, transaction id or "
                                                   "address of 64 hexadecimal digits."));
    }
    // From here on, Rejected means "not one of these, try the next kind", while the other failures
    // end the search because they say nothing about the id.
    Reply r = node_.query("getblock", q);
    if (r.outcome == Outcome::Ok) return redirect(res, "/block/" + q);
    if (r.outcome != Outcome::Rejected) return fail(r, res);
    r = node_.query("gettx", q);
    if (r.outcome == Outcome::Ok) return redirect(res, "/tx/" + q);
    if (r.outcome != Outcome::Rejected) return fail(r, res);
    // The pool is asked before the address queries, since a pending id is not found by gettx. The
    // redirect goes to /tx/, where tx repeats the pool lookup.
    r = node_.query("getmempool");
    if (r.outcome != Outcome::Ok) return fail(r, res);
    if (pooled(r.json, q)) return redirect(res, "/tx/" + q);
    r = node_.query("getaddrtxs", q);
    if (r.outcome != Outcome::Ok) return fail(r, res);
    std::vector<explorer::Coin> coins;
    Reply utxos = node_.utxos(q, &coins);
    if (utxos.outcome != Outcome::Ok) return fail(utxos, res);
    // A missing key reads as null here, which is not an unsigned number, so then the coins alone
    // decide. Having an answer to getaddrtxs is not enough: an address without transactions or
    // coins ends at the 404 page below.
    const json& count = r.json["txcount"];
    if ((count.is_number_unsigned() && count.get<uint64_t>() > 0) || !coins.empty()) {
      return redirect(res, "/address/" + q);
    }
    send(res, 404, explorer::render_error(404, "Nothing found",
                                          "No block, transaction or address with any history has this id: " + q));
  }

  // Static, so that error_page in main can use it without a Site. It replaces status and body and
  // leaves the headers alone.
  static void send(HttpResponse& res, int status, const std::string& html) {
    res.status = status;
    res.body = html;
  }

  // The target is put into the header unencoded. The callers in search pass a fixed prefix
  // followed by decimal digits or 64 hex digits; other text would need encoding first.
  static void redirect(HttpResponse& res, const std::string& to) {
    res.status = 302;
    res.headers.emplace_back("Location", to);
  }

 private:
  // Returns a pointer into pool, valid as long as pool lives, or nullptr. A pool that is an array
  // has no "txs" key to find and also gives nullptr, and entries without a text txid are skipped.
  static const json* pooled(const json& pool, const std::string& txid) {
    auto txs = pool.find("txs");
    if (txs == pool.end() || !txs->is_array()) return nullptr;
    for (const json& t : *txs) {
      if (t.is_object() && t.contains("txid") && t["txid"].is_string() &&
          strcasecmp(t["txid"].get_ref<const std::string&>().c_str(), txid.c_str()) == 0) {
        return &t;
      }
    }
    return nullptr;
  }

  // Maps a failed reply to a page: no answer is 503, a refusal 404 and an unreadable answer 502.
  // The callers check for Ok first; its label below only completes the switch.
  void fail(const Reply& r, HttpResponse& res) {
    switch (r.outcome) {
      case Outcome::Unreachable:
        return send(res, 503, explorer::render_error(
                                  503, "The node is not running",
                                  "No answer from the node's RPC port at 127.0.0.1:" + std::to_string(node_.port()) +
                                      ". Start quorixd (its RPC port is its listen port + 1) and reload this page."));
      case Outcome::Rejected:
        return send(res, 404, explorer::render_error(404, "Not found", "The node says: " + r.reason));
      case Outcome::Unreadable:
      case Outcome::Ok:
        return send(res, 502, explorer::render_error(502, "Unexpected reply from the node", r.reason));
    }
  }

  // fetch_from keeps a reference to this member, but the function it returns lives only for the
  // walk in home.
  explorer::NodeQuery node_;
  // Kept for the life of the program, so one home request benefits from the blocks fetched by an
  // earlier one.
  explorer::BlockCache cache_;
};

}  // namespace

int main(int argc, char** argv) {
  uint16_t rpc_port = 9334;
  uint16_t port = 8080;
  // Options are read from left to right: a repeated port option overrides the earlier one, and
  // --help ends the program only if no bad argument came before it.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--version") {
      std::fputs("kalto-explorer " KALTO_VERSION "\n", stdout);
      return 0;
    }
    std::optional<uint16_t> value;
    // rfind with position 0 tests for the prefix alone. The 9 is the length of "-rpcport=", so
    // "-rpcport=9400" leaves "9400". A value that does not parse makes the condition false and
    // ends in the error branch.
    if (arg.rfind("-rpcport=", 0) == 0 && (value = read_port(arg.substr(9)))) {
      rpc_port = *value;
    } else if (arg.rfind("-port=", 0) == 0 && (value = read_port(arg.substr(6)))) {
      port = *value;
    } else {
      std::fprintf(stderr, "kalto-explorer: bad argument: %s\n", argv[i]);
      std::fputs(USAGE, stdout);
      return 1;
    }
  }
  // Writing to a connection the other side has closed raises SIGPIPE, which by default kills the
  // process. Ignored, it becomes an ordinary write error.
  std::signal(SIGPIPE, SIG_IGN);

  // Declared before the server because route refers to it: locals are destroyed in reverse order,
  // so the site outlives the server.
  Site site(rpc_port);
  // The policy forbids scripts, while inline styles stay allowed because page puts its stylesheet
  // in the document and the sync bar sets its width in a style attribute. The search form needs
  // form-action 'self'. With no-store the browser keeps no old copy of pages that change with the
  // chain.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; form-action 'self'; base-uri 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
      {"Referrer-Policy", "no-referrer"},
  };
  // Builds a page from a status code alone, without touching the site or the node.
  auto error_page = [](int status) {
    HttpResponse res;
    switch (status) {
      case 403:
        Site::send(res, 403, explorer::render_error(403, "Forbidden",
                                                    "This explorer answers only to 127.0.0.1 or localhost with its "
                                                    "port in the address."));
        break;
      case 413:
        Site::send(res, 413, explorer::render_error(413, "Request too large", "The explorer takes no uploads."));
        break;
      case 414:
      case 431:
        Site::send(res, status, explorer::render_error(status, "Request too large", "This request is too long."));
        break;
      default:
        Site::send(res, status, explorer::render_error(status, "Bad request", "This request is not served."));
    }
    return res;
  };
  auto route = [&site](const HttpRequest& req) {
    HttpResponse res;
    // One path segment after prefix (no further '/'), or nullopt.
    auto segment = [&req](std::string_view prefix) -> std::optional<std::string> {
      // The <= refuses a bare "/block/", so the handlers do not get an empty argument, which
      // NodeQuery::query would leave out of the command. "/block/12" gives "12"; "/tx/ab/c" gives
      // nullopt and ends as an unknown page.
      if (req.path.size() <= prefix.size() || req.path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
      std::string rest = req.path.substr(prefix.size());
      if (rest.find('/') != std::string::npos) return std::nullopt;
      return rest;
    };
    // The JSON library throws when a value is used as the wrong type. Catching here limits that to
    // one failed page.
    try {
      if (req.path == "/") {
        site.home(res);
      } else if (auto which = segment("/block/")) {
        site.block(*which, res);
      } else if (auto txid = segment("/tx/")) {
        site.tx(*txid, res);
      } else if (auto address = segment("/address/")) {
        site.address(*address, req.param("page"), res);
      } else if (req.path == "/mempool") {
        site.mempool(res);
      } else if (req.path == "/network") {
        site.network(res);
      } else if (req.path == "/search") {
        site.search(req.param("q"), res);
      } else {
        Site::send(res, 404, explorer::render_error(404, "Page not found", "There is no page at " + req.path));
      }
    } catch (const std::exception&) {
      // Starts again from an empty response, so no header or text set before the exception ends up
      // in the error page.
      res = HttpResponse();
      Site::send(res, 500, explorer::render_error(500, "Internal error", "This page could not be built."));
    }
    return res;
  };
  explorer::HttpServer server(explorer::HttpLimits{}, headers, route, error_page);

  if (!server.bind("127.0.0.1", port)) {
    std::fprintf(stderr, "kalto-explorer: cannot listen on 127.0.0.1:%u (is another program using that port?)\n",
                 static_cast<unsigned>(port));
    return 1;
  }
  std::printf("kalto-explorer on http://127.0.0.1:%u, asking the node at 127.0.0.1:%u\n",
              static_cast<unsigned>(port), static_cast<unsigned>(rpc_port));
  // A redirected stdout is usually buffered in full, and serve does not return in normal running,
  // so without the flush this line could stay unseen.
  std::fflush(stdout);
  // Returning from serve is treated as a failure, hence the exit status of 1.
  server.serve();
  std::fprintf(stderr, "kalto-explorer: the server stopped\n");
  return 1;
}
