"""kalto-explorer against a regtest node with a fixture chain with payments: every page kind with its status and its
figures checked against the node's own JSON, the search box, the 404s, a stopped node (503), and the command
line. Also holds the helpers the browser test shares: starting the explorer and fetching pages."""
import html
import html.parser
import http.client
import time

import framework
from framework import assert_eq, scenario
import node_util
import rpc_util

COIN = 100_000_000
WALLET_FEE = 100_000  # kalto-wallet's fee for a one-input, two-output payment
ALICE_SEED = bytes(range(1, 33))
CAROL = "c0" * 32
COINBASE_BLOCKS = 12
PIECES = 205  # alice ends with more than 200 coins and transactions: two pages
USAGE = ("usage: kalto-explorer [-rpcport=N] [-port=M]\n"
         "  -rpcport=N  the node's RPC port on 127.0.0.1 (default 9334)\n"
         "  -port=M     serve the explorer on 127.0.0.1:M (default 8080)\n")


class Explorer:
    """kalto-explorer on a free loopback port, asking the node at rpc_port; stopped by the framework at the end of the
    test at the latest."""

    def __init__(self, folder, rpc_port):
        self.port = framework.free_port()
        self.process = rpc_util.LoggedProcess(
            [framework.bin_path("kalto-explorer"), f"-rpcport={rpc_port}", f"-port={self.port}"], folder,
            "explorer.log")
        self.process.wait_for_output(f"kalto-explorer on http://127.0.0.1:{self.port}, asking the node at "
                                     f"127.0.0.1:{rpc_port}\n")

    @property
    def url(self):
        return f"http://127.0.0.1:{self.port}"

    def get(self, path):
        return fetch(self.port, path)


class Page(html.parser.HTMLParser):
    """One response: status, headers, the raw body, its text (tags dropped, entities decoded) and its links."""

    def __init__(self, status, headers, body):
        super().__init__()
        self.status, self.headers, self.body = status, headers, body
        self.links, self._text, self._in_style = [], [], False
        self.feed(body)
        self.text = " ".join("".join(self._text).split())

    def handle_starttag(self, tag, attrs):
        self._in_style = tag == "style"
        if tag == "a":
            self.links.append(dict(attrs).get("href"))
        elif tag != "span":
            self._text.append(" ")  # cells and boxes read apart; links and spans stay inside their text

    def handle_endtag(self, tag):
        if tag not in ("a", "span"):
            self._text.append(" ")

    def handle_data(self, data):
        if not self._in_style:
            self._text.append(data)

    def expect(self, status, *texts, links=()):
        """Fails unless the status matches, every text shows and every link is on the page."""
        assert_eq(self.status, status, f"status of a page reading {self.text[:300]!r}")
        for t in texts:
            if t not in self.text:
                raise AssertionError(f"{t!r} not on the page: {self.text[:1500]!r}")
        for link in links:
            if link not in self.links:
                raise AssertionError(f"no link to {link!r}; links: {self.links[:60]}")
        return self


def fetch(port, path):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("GET", path)
        r = conn.getresponse()
        return Page(r.status, {k.lower(): v for k, v in r.getheaders()}, r.read().decode("utf-8"))
    finally:
        conn.close()


def amount(units):
    return "%d.%08d" % divmod(units, COIN)


def q(node, text):
    return rpc_util.parse_json(node.rpc(text))


def build_fixture(d):
    """alice's fan-out chain (more than 200 coins and transactions) and three payments to bob, two of them in
    mempool.dat for the first block, the third held back. Returns (alice, bob, [raw payments])."""
    alice, bob, payments, _ = node_util.fanout_fixture(d, ALICE_SEED, COINBASE_BLOCKS, PIECES, ("1.5", "2", "3"), 2)
    return alice, bob, payments


def check_pages(node, explorer, alice, bob, payments):
    pay_ids = [node_util.hash_hex(node_util.txid(p)) for p in payments]

    scenario("home: the node's figures, the latest 20 blocks, three charts, a reload every 10 s")
    info = q(node, "chaininfo")
    home = explorer.get("/").expect(200, "regtest", str(info["height"]), "%.3f" % info["difficulty"],
                                    amount(info["supply"]), f"Mempool {info['mempool']} tx")
    assert '<meta http-equiv="refresh" content="10">' in home.body
    recent = q(node, "recentblocks 20")["blocks"]
    assert_eq(len(recent), info["height"] + 1, "the whole chain is shorter than 20 blocks")
    block_links = [link for link in home.links if link.startswith("/block/") and len(link) == 7 + 64]
    assert_eq(block_links, [f"/block/{b['hash']}" for b in recent] + [f"/block/{info['tip']}"], "table order")
    for b in recent:
        size = q(node, f"getblock {b['hash']}")["size"]
        stamp = time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(b["time"]))
        home.expect(200, f"{b['height']} {b['hash']} {stamp} {b['txs']} {size}")
    assert_eq(home.body.count("<svg "), 3, "charts: difficulty, block interval, hash rate")
    assert_eq(home.body.count("<polyline "), 3, "chart lines")
    assert "<script" not in home.body.lower()
    assert_eq(home.headers["content-type"], "text/html; charset=utf-8")
    assert "default-src 'none'" in home.headers["content-security-policy"]

    scenario("block page by height and by id (either case): header fields and every transaction")
    height = info["height"]
    block = q(node, f"getblock {height}")
    by_height = explorer.get(f"/block/{height}").expect(
        200, f"Block {height}", block["hash"], block["merkle"], str(block["nonce"]), f"{block['size']} bytes",
        "%.3f" % block["diff"], links=[f"/block/{block['prev']}"] + [f"/tx/{t['txid']}" for t in block["txs"]])
    assert_eq(len(block["txs"]), 3, "coinbase and two payments")
    assert_eq(explorer.get(f"/block/{block['hash']}").body, by_height.body)
    assert_eq(explorer.get(f"/block/{block['hash'].upper()}").body, by_height.body)
    explorer.get("/block/0").expect(200, "Block 0", "(none)")

    scenario("transaction page: inputs with their sources, outputs with addresses, the fee")
    tx = q(node, f"gettx {pay_ids[0]}")
    src = tx["vin"][0]
    spent = q(node, f"gettx {src['txid']}")["vout"][src["index"]]
    explorer.get(f"/tx/{pay_ids[0]}").expect(
        200, pay_ids[0], f"{tx['confirmations']} confirmations", f"{src['txid']}:{src['index']}",
        amount(spent["amount"]), amount(150_000_000), f"Fee {amount(WALLET_FEE)} Kalto",
        f"Total out {amount(tx['total_out'])}",
        links=[f"/tx/{src['txid']}", f"/block/{tx['blockhash']}", f"/address/{bob}", f"/address/{spent['addr']}"])
    coinbase = block["txs"][0]
    explorer.get(f"/tx/{coinbase['txid']}").expect(200, "coinbase", amount(50 * COIN + 2 * WALLET_FEE),
                                                   links=[f"/address/{CAROL}"])

    scenario("a pooled transaction: its own page, and the mempool page")
    assert_eq(node.rpc("sendtx " + payments[2].hex()), "OK " + pay_ids[2])
    pool = q(node, "getmempool")["txs"]
    explorer.get(f"/tx/{pay_ids[2]}").expect(200, "unconfirmed", f"{pool[0]['size']} bytes",
                                             amount(WALLET_FEE))
    explorer.get("/mempool").expect(200, pay_ids[2], amount(pool[0]["total_out"]), links=[f"/tx/{pay_ids[2]}"])

    scenario("address pages: balance and coins from getutxos, transactions from getaddrtxs, 200 rows a page")
    hist = q(node, f"getaddrtxs {bob}")
    coins = node.rpc(f"getutxos {bob}").split()[3:]
    assert_eq(len(coins), 2)
    explorer.get(f"/address/{bob}").expect(
        200, f"Balance (Kalto) {amount(350_000_000)}", f"Coins 2 Transactions {hist['txcount']}",
        links=[f"/tx/{t['txid']}" for t in hist["txs"]])
    hist = q(node, f"getaddrtxs {alice}")
    coins = node.rpc(f"getutxos {alice}").split()[3:]
    assert len(coins) > 200 and hist["txcount"] > 200, (len(coins), hist["txcount"])
    balance = sum(int(c.split(":")[2]) for c in coins)
    first = explorer.get(f"/address/{alice}").expect(
        200, f"Balance (Kalto) {amount(balance)}", "page 1 of 2",
        f"The node lists the newest 200 of {hist['txcount']} transactions", links=[f"/address/{alice}?page=2"])
    second = explorer.get(f"/address/{alice}?page=2").expect(200, "page 2 of 2", f"Balance (Kalto) {amount(balance)}")
    coin_links = lambda page: [l for l in page.links if l.startswith("/tx/")]
    shown = [c.split(":")[0] + ":" + c.split(":")[1] for c in coins]
    assert_eq([s for s in shown[:200] if s not in first.text], [], "coins of page 1")
    assert_eq([s for s in shown[200:] if s not in second.text], [], "coins of page 2")
    assert_eq(coin_links(first)[200:], [f"/tx/{t['txid']}" for t in hist["txs"]], "transactions, newest first")
    for bad in ("0", "x", "-1"):
        explorer.get(f"/address/{alice}?page={bad}").expect(404)

    scenario("search: a height, a block id, a txid (in a block or pooled), an address; nothing else")
    for query, where in ((str(height - 3), f"/block/{height - 3}"), (block["hash"], f"/block/{block['hash']}"),
                         (pay_ids[0], f"/tx/{pay_ids[0]}"), (pay_ids[2], f"/tx/{pay_ids[2]}"),
                         (bob.upper(), f"/address/{bob.upper()}"), (f"+{height}", None), ("e" * 64, None),
                         ("hello", None), ("", None), (str(height + 1), None)):
        page = explorer.get("/search?q=" + query.replace("+", "%2B"))
        if where is None:
            page.expect(404)
        else:
            assert_eq((page.status, page.headers.get("location", "").removeprefix(explorer.url)), (302, where),
                      f"search {query}")

    scenario("404 for what the node refuses, with its reason, and for paths no page has")
    for path, reason in ((f"/block/{height + 1}", "height out of range"), ("/block/12abc", "bad block id"),
                         ("/block/" + "e" * 64, "block not found"), ("/tx/" + "a" * 64, "tx not found"),
                         ("/tx/xyz", "bad txid"), ("/address/xyz", "bad address")):
        explorer.get(path).expect(404, f"The node says: {reason}")
    for path in ("/nothing", "/block/", "/block/1/2", "/tx", "/index.html"):
        explorer.get(path).expect(404, "Page not found")


def test_pages():
    with framework.scratch_dir() as d:
        alice, bob, payments = build_fixture(d)
        node = node_util.Node(d).start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        reply, _, _ = rpc_util.mine_via_rpc(node.rpc_port, CAROL)
        assert_eq(reply, f"OK {COINBASE_BLOCKS + 3}")
        explorer = Explorer(d, node.rpc_port)
        check_pages(node, explorer, alice, bob, payments)

        scenario("node stopped: every page says so with 503, and the explorer lives on")
        node.stop()
        for path in ("/", "/block/1", "/tx/" + "a" * 64, f"/address/{bob}", "/mempool", "/search?q=1", "/network"):
            explorer.get(path).expect(503, "The node is not running", f"127.0.0.1:{node.rpc_port}")
        node.start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        explorer.get("/").expect(200, "regtest")


def test_command_line():
    with framework.scratch_dir() as d:
        scenario("help, version and refused arguments")
        for args in (["--help"], ["-h"], ["-port=1", "--help"]):
            proc = framework.run(["kalto-explorer"] + args, d)
            assert_eq((proc.returncode, proc.stdout, proc.stderr), (0, USAGE, ""), args)
        proc = framework.run(["kalto-explorer", "--version"], d)
        assert_eq((proc.returncode, proc.stdout), (0, "kalto-explorer 0.1.0\n"))
        for bad in ("-port=0", "-port=65536", "-port=", "-rpcport=x", "-rpcport=-1", "--port=80", "9334", "-port"):
            proc = framework.run(["kalto-explorer", bad], d)
            assert_eq((proc.returncode, proc.stdout, proc.stderr),
                      (1, USAGE, f"kalto-explorer: bad argument: {bad}\n"), bad)

        scenario("a port already taken")
        taken = Explorer(d, framework.free_port())
        proc = framework.run(["kalto-explorer", f"-port={taken.port}"], d, timeout=30)
        assert_eq((proc.returncode, proc.stdout, proc.stderr),
                  (1, "", f"kalto-explorer: cannot listen on 127.0.0.1:{taken.port} (is another program using "
                          f"that port?)\n"))
        taken.get("/").expect(503)


if __name__ == "__main__":
    framework.main([test_pages, test_command_line])
