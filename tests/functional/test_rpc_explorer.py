"""The six explorer queries and sendtx on a fixture chain with payments: every reply parsed as JSON, keys in their
order, numbers in their printf forms, every error object, the 12/50 and 200 limits and side-branch blocks."""
import re

import framework
from framework import assert_eq, scenario
import node_util
import rpc_util

# alice's history on the fixture: the coinbases of heights 1-16, at 15 one transaction splitting the first coinbase
# into 210 pieces, at 16 210 transactions moving one piece each back to her; then three payments to bob.
COINBASE_BLOCKS = 14
PIECES = 210
PIECE = 10_000_000
ALICE_SEED = bytes(range(1, 33))
CAROL = "c0" * 32
DAVE = "d0" * 32
COIN = 100_000_000
WALLET_FEE = 100_000  # kalto-wallet's fee for a one-input, two-output payment

BLOCK_KEYS = ["height", "hash", "prev", "merkle", "time", "bits", "diff", "nonce", "size", "txs"]
TX_KEYS = ["txid", "coinbase", "vin", "vout"]
GETTX_KEYS = ["txid", "block", "blockhash", "confirmations", "time", "coinbase", "vin", "vout", "total_out"]
RECENT_KEYS = ["height", "hash", "time", "txs", "reward", "diff", "miner"]
ADDRTX_KEYS = ["txid", "height", "time", "received", "sent", "coinbase"]
POOL_KEYS = ["txid", "size", "fee", "vin", "vout", "total_out"]
CHAININFO_KEYS = ["height", "difficulty", "net_hashrate", "supply", "peers", "block_time", "reward", "tip",
                  "version", "net", "uptime", "mempool"]


def q(node, text, keys=None):
    return rpc_util.parse_json(node.rpc(text), keys)


def build_fixture(d):
    """The fan-out chain for alice, three payments to bob queued in mempool.dat and a fourth one held back for
    sendtx. Returns (alice, bob, [raw payments])."""
    alice, bob, payments, made = node_util.fanout_fixture(d, ALICE_SEED, COINBASE_BLOCKS, PIECES,
                                                          ("1.5", "2", "3", "4"), 3)
    assert_eq(made.stdout, f"{alice} {COINBASE_BLOCKS + 2}\n", "fixture")
    return alice, bob, payments


def check_real(reply, key, decimals):
    if not re.search(r'"%s":\d+\.\d{%d}[,}]' % (key, decimals), reply):
        raise AssertionError(f"{key} is not printed with {decimals} decimals: {reply[:300]}")


def test_explorer():
    with framework.scratch_dir() as d:
        alice, bob, payments = build_fixture(d)
        pay_ids = [node_util.hash_hex(node_util.txid(p)) for p in payments]
        node = node_util.Node(d).start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        tip = COINBASE_BLOCKS + 2

        scenario("getmempool lists the pooled payments in pool order with their fees")
        pool = q(node, "getmempool", ["count", "txs"])
        assert_eq(pool["count"], 3)
        for entry, raw, tid in zip(pool["txs"], payments, pay_ids):
            assert_eq(list(entry.keys()), POOL_KEYS)
            assert_eq((entry["txid"], entry["size"], entry["fee"], entry["vin"], entry["vout"]),
                      (tid, len(raw), WALLET_FEE, 1, 2))
            assert_eq(entry["total_out"], 50 * COIN - WALLET_FEE)

        scenario("a block of the pooled payments mined through getwork and submit")
        reply, block_hex, block_id = rpc_util.mine_via_rpc(node.rpc_port, CAROL)
        tip += 1
        assert_eq(reply, f"OK {tip}")
        assert_eq(node.rpc("getmempool"), '{"count":0,"txs":[]}')

        scenario("chaininfo")
        reply = node.rpc("chaininfo")
        info = rpc_util.parse_json(reply, CHAININFO_KEYS)
        check_real(reply, "difficulty", 3)
        check_real(reply, "net_hashrate", 2)
        assert_eq({k: info[k] for k in ("height", "supply", "peers", "block_time", "reward", "tip", "version",
                                        "net", "mempool")},
                  {"height": tip, "supply": (tip + 1) * 50 * COIN, "peers": 0, "block_time": 60,
                   "reward": 50 * COIN, "tip": block_id, "version": 1, "net": "regtest", "mempool": 0})
        assert info["uptime"] >= 0, reply
        assert_eq("%.3f" % info["difficulty"], node.rpc("info").split(" ")[2], "difficulty as info shows it")

        scenario("recentblocks: default 12 for no, zero, negative or wordy counts; at most 50")
        # The chain is shorter than 50 blocks: the largest counts list all of it.
        for arg, count in (("", 12), (" 0", 12), (" -3", 12), (" abc", 12), (" 3", 3), (" 1000", tip + 1),
                           (" 50", tip + 1), (" 12x", 12)):
            reply = node.rpc("recentblocks" + arg)
            blocks = rpc_util.parse_json(reply, ["blocks"])["blocks"]
            assert_eq([b["height"] for b in blocks], list(range(tip, tip - count, -1)), f"recentblocks{arg}")
            for b in blocks:
                assert_eq(list(b.keys()), RECENT_KEYS)
            check_real(reply, "diff", 3)
        newest = q(node, "recentblocks 1")["blocks"][0]
        assert_eq((newest["hash"], newest["txs"], newest["reward"], newest["miner"]),
                  (block_id, 4, 50 * COIN + 3 * WALLET_FEE, CAROL))
        assert_eq(q(node, "recentblocks 2")["blocks"][1]["miner"], alice)

        scenario("getblock by height and by id")
        reply = node.rpc(f"getblock {tip}")
        block = rpc_util.parse_json(reply, BLOCK_KEYS)
        check_real(reply, "diff", 3)
        assert_eq((block["height"], block["hash"], block["size"], block["nonce"] >= 0),
                  (tip, block_id, len(block_hex) // 2, True))
        assert_eq(block["prev"], q(node, f"getblock {tip - 1}")["hash"])
        # Equal fee rates leave the template's order of the three payments open; later checks follow the block.
        block_order = [t["txid"] for t in block["txs"][1:]]
        assert_eq(sorted(block_order), sorted(pay_ids[:3]))
        coinbase = block["txs"][0]
        first = block["txs"][1 + block_order.index(pay_ids[0])]
        for t in block["txs"]:
            assert_eq(list(t.keys()), TX_KEYS)
        assert_eq((coinbase["coinbase"], coinbase["vin"]), (True, [{"coinbase": True}]))
        assert_eq(coinbase["vout"], [{"amount": 50 * COIN + 3 * WALLET_FEE, "addr": CAROL}])
        assert_eq(first["coinbase"], False)
        assert_eq(list(first["vin"][0].keys()), ["txid", "index"])
        assert_eq(first["vout"][0], {"amount": 150_000_000, "addr": bob})
        assert_eq(node.rpc(f"getblock {block_id.upper()}"), reply)
        assert_eq(node.rpc(f"getblock {block_id}"), reply)
        genesis = q(node, "getblock 0", BLOCK_KEYS)
        assert_eq((genesis["height"], genesis["prev"], genesis["txs"][0]["vout"][0]["addr"]),
                  (0, "0" * 64, "0" * 64))

        scenario("getblock errors")
        for arg, error in ((f" {tip + 1}", "height out of range"), (" -1", "height out of range"),
                           (" 99999999999999999999999", "height out of range"), ("", "bad block id"),
                           (" ", "bad block id"), (" 12abc", "bad block id"), (" 0x1", "bad block id"),
                           (" " + "0" * 63 + "g", "bad block id"), (" " + "e" * 64, "block not found")):
            assert_eq(node.rpc("getblock" + arg), '{"error":"%s"}' % error, "getblock" + arg)
        assert_eq(q(node, "getblock  +7")["height"], 7)

        scenario("gettx of a payment, of the genesis coinbase, and its errors")
        tx = q(node, f"gettx {pay_ids[0]}", GETTX_KEYS)
        assert_eq((tx["txid"], tx["block"], tx["blockhash"], tx["confirmations"], tx["time"], tx["coinbase"]),
                  (pay_ids[0], tip, block_id, 1, block["time"], False))
        assert_eq((tx["vin"], tx["vout"]), (first["vin"], first["vout"]))
        assert_eq(tx["total_out"], 50 * COIN - WALLET_FEE)
        gen = q(node, f"gettx {genesis['txs'][0]['txid']}", GETTX_KEYS)
        assert_eq((gen["block"], gen["confirmations"], gen["coinbase"]), (0, tip + 1, True))
        for arg, error in (("", "bad txid"), (" " + "a" * 63, "bad txid"), (" " + "g" * 64, "bad txid"),
                           (" " + "a" * 65, "bad txid"), (" " + "a" * 64, "tx not found")):
            assert_eq(node.rpc("gettx" + arg), '{"error":"%s"}' % error, "gettx" + arg)

        scenario("getaddrtxs lists the 200 newest of more than 200 transactions")
        reply = node.rpc(f"getaddrtxs {alice}")
        hist = rpc_util.parse_json(reply, ["address", "tip", "txcount", "txs"])
        assert_eq((hist["address"], hist["tip"], hist["txcount"], len(hist["txs"])),
                  (alice, tip, (COINBASE_BLOCKS + 2) + 1 + PIECES + 3, 200))
        for e in hist["txs"]:
            assert_eq(list(e.keys()), ADDRTX_KEYS)
        # Newest first: the three payments (last in the block first), then the newest 197 moves of height 16.
        moves = [t["txid"] for t in q(node, f"getblock {tip - 1}")["txs"][1:]]
        assert_eq([e["txid"] for e in hist["txs"]], block_order[::-1] + moves[::-1][:197])
        change_back = hist["txs"][2 - block_order.index(pay_ids[0])]
        assert_eq((change_back["received"], change_back["sent"], change_back["coinbase"]),
                  (50 * COIN - 150_000_000 - WALLET_FEE, 50 * COIN, False))
        move = hist["txs"][3]
        assert_eq((move["height"], move["received"], move["sent"], move["coinbase"]), (tip - 1, PIECE, PIECE, False))
        carol = q(node, f"getaddrtxs {CAROL}")
        assert_eq([(e["height"], e["received"], e["sent"], e["coinbase"]) for e in carol["txs"]],
                  [(tip, 50 * COIN + 3 * WALLET_FEE, 0, True)])

        scenario("getaddrtxs echoes the address as typed; errors")
        bobs = q(node, f"getaddrtxs {bob.upper()}")
        assert_eq((bobs["address"], bobs["txcount"]), (bob.upper(), 3))
        paid = dict(zip(pay_ids, (150_000_000, 200_000_000, 300_000_000)))
        assert_eq([(e["txid"], e["received"], e["sent"]) for e in bobs["txs"]],
                  [(t, paid[t], 0) for t in block_order[::-1]])
        assert_eq(node.rpc(f"getaddrtxs {DAVE}"),
                  '{"address":"%s","tip":%d,"txcount":0,"txs":[]}' % (DAVE, tip))
        for arg in ("", " " + "a" * 62, " " + "a" * 63, " " + "a" * 66, " " + "z" * 64):
            assert_eq(node.rpc("getaddrtxs" + arg), '{"error":"bad address"}', "getaddrtxs" + arg)

        scenario("sendtx: accepted once, refused as a double spend, pooled but not yet on the chain")
        raw = payments[3].hex()
        assert_eq(node.rpc("sendtx " + raw), "OK " + pay_ids[3])
        assert_eq(node.rpc("sendtx " + raw.upper()), "ERR input already spent by a pooled tx")
        pool = q(node, "getmempool")
        assert_eq((pool["count"], pool["txs"][0]["txid"], pool["txs"][0]["fee"]), (1, pay_ids[3], WALLET_FEE))
        assert_eq(node.rpc(f"gettx {pay_ids[3]}"), '{"error":"tx not found"}')
        assert_eq(node_util.read_mempool_file(node.path("mempool.dat")), [payments[3]])

        scenario("a side-branch block is found by id at its own height")
        templates = [rpc_util.split_getwork(node.rpc("getwork " + a)) for a in (CAROL, DAVE)]
        (first_hex, first_id), (rival_hex, rival_id) = [rpc_util.solve(*t) for t in templates]
        assert_eq(node.rpc("submit " + first_hex), f"OK {tip + 1}")
        assert_eq(node.rpc("submit " + rival_hex), f"OK {tip + 1}")
        side = q(node, f"getblock {rival_id}", BLOCK_KEYS)
        assert_eq((side["height"], side["hash"], side["prev"], side["txs"][0]["vout"][0]["addr"]),
                  (tip + 1, rival_id, block_id, DAVE))
        assert_eq(q(node, f"getblock {tip + 1}")["hash"], first_id)
        assert_eq(q(node, f"gettx {pay_ids[3]}")["blockhash"], first_id)


if __name__ == "__main__":
    framework.main([test_explorer])
