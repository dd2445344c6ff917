"""The operator's view of real nodes: getpeerinfo, getnetworkinfo, getsyncinfo and getmininginfo on a three-node
regtest network, checked against what the test set up (directions, announced heights, traffic that grows with a
relayed block, a peer's misbehaviour score after a bad message, a ban, a miner's blocks); quorix-cli knowing each;
and the sync log lines while a test peer feeds a fresh node 1,000 blocks at a steady pace."""
import json
import os
import re
import time

import framework
from framework import assert_eq, scenario
import rpc_util
from node_util import (MSG_BLOCK, MSG_GETADDR, MSG_GETBLOCKS, MSG_VERSION, Node, RawPeer, copy_chain,
                       make_fixture_chain, read_chain_file, version_payload, write_plain_wallet)

FIXTURE_BLOCKS = 30
SYNC_BLOCKS = 1000
# quorix-chaingen <file> 1000 60 <64 zeros>, checked in: making it takes minutes of proof of work on a loaded
# machine. Make it again the same way after a change of the block rules.
SYNC_FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "sync-1000.chain.dat")
BLOCKS_PER_SECOND = 40
PEER_KEYS = ["id", "addr", "direction", "advertised", "handshake", "height", "conntime", "connected_secs",
             "bytes_sent", "bytes_recv", "msgs_sent", "msgs_recv", "misbehaviour", "last_block", "last_block_time",
             "rtt_ms"]
NETWORK_KEYS = ["version", "software", "net", "port", "connections", "inbound", "outbound", "addresses", "banned",
                "time_offset"]
SYNC_KEYS = ["height", "best", "syncing", "progress", "blocks_per_sec", "eta_secs"]
MINING_KEYS = ["mining", "threads", "hashrate", "blocks_found", "net_hashrate", "difficulty"]
SYNC_LINE = re.compile(r"^\[(\d\d):(\d\d):(\d\d)\] synced to (\d+) of (\d+) \((\d+)\.(\d)%, (\d+\.\d) blocks/s\)$")


def peers(node):
    reply = node.rpc("getpeerinfo")
    rows = rpc_util.parse_json(reply)
    assert isinstance(rows, list), reply
    for row in rows:
        assert_eq(list(row.keys()), PEER_KEYS, "getpeerinfo keys")
    return rows


def query(node, command, keys):
    return rpc_util.parse_json(node.rpc(command), keys)


def toward(rows, node):
    """The entries of connections with node: dialled to its address, or advertising it."""
    return [r for r in rows if node.address in (r["addr"], r["advertised"])]


def test_three_nodes():
    with framework.scratch_dir() as d:
        fixture = make_fixture_chain(os.path.join(d, "fixture.dat"), FIXTURE_BLOCKS)
        a = Node(os.path.join(d, "a"), name="A")
        copy_chain(fixture, a)
        a.start()
        b = Node(os.path.join(d, "b"), peers=a.address, name="B").start()
        c = Node(os.path.join(d, "c"), peers=f"{a.address},{b.address}", name="C").start()
        for n in (b, c):
            n.wait_for_height(FIXTURE_BLOCKS)

        scenario("getpeerinfo: directions, announced heights and the handshake round trip")
        rows = framework.wait_until(lambda: (lambda r: r if len(toward(r, a)) >= 1 and all(
            x["rtt_ms"] is not None for x in toward(r, a)) else None)(peers(b)), 30, "B's measured link to A")
        to_a = [r for r in toward(rows, a) if r["direction"] == "outbound"]
        assert_eq(len(to_a), 1, "B's dial to A")
        assert_eq((to_a[0]["addr"], to_a[0]["advertised"], to_a[0]["height"], to_a[0]["handshake"]),
                  (a.address, a.address, FIXTURE_BLOCKS, True), "B's outbound peer A")
        assert 0 <= to_a[0]["rtt_ms"] < 5000, to_a[0]
        a_rows = peers(a)
        from_b = [r for r in toward(a_rows, b) if r["direction"] == "inbound"]
        assert_eq(len(from_b), 1, "A's inbound connection from B")
        assert re.fullmatch(r"127\.0\.0\.1:\d+", from_b[0]["addr"]) and from_b[0]["addr"] != b.address, from_b
        assert_eq((from_b[0]["height"], from_b[0]["misbehaviour"]), (0, 0), "B announced an empty chain")
        assert_eq(len({r["id"] for r in a_rows}), len(a_rows), "ids are distinct")
        now = time.time()
        for r in a_rows + rows:
            assert r["connected_secs"] <= now - r["conntime"] + 2, r
            assert r["bytes_sent"] >= 5 * r["msgs_sent"] and r["bytes_recv"] >= 5 * r["msgs_recv"], r

        scenario("getnetworkinfo agrees with getpeerinfo")
        for n in (a, b, c):
            info = query(n, "getnetworkinfo", NETWORK_KEYS)
            rows = peers(n)
            inbound = sum(r["direction"] == "inbound" for r in rows)
            assert_eq((info["version"], info["net"], info["port"], info["banned"], info["time_offset"]),
                      (1, "regtest", n.port, 0, None), f"{n.name}'s network")
            assert info["software"].startswith("quorixd "), info
            # Connections come and go (each node dials the addresses it learns), so compare within one moment.
            assert abs(info["connections"] - len(rows)) <= 2 and info["connections"] == info["inbound"] + \
                info["outbound"], (info, rows)
            assert abs(info["inbound"] - inbound) <= 2, (info, rows)
            assert info["addresses"] >= 1, info
        framework.wait_until(lambda: query(c, "getnetworkinfo", NETWORK_KEYS)["outbound"] >= 2, 30,
                             "C's dials to A and B")

        scenario("a block relayed from A: the traffic counters grow and B records the block on the connection it came by")
        before = {r["id"]: r for r in peers(a)}
        b_before = {r["id"]: r for r in peers(b)}
        reply, block_hex, _ = rpc_util.mine_via_rpc(a.rpc_port, "00" * 32)
        assert_eq(reply, f"OK {FIXTURE_BLOCKS + 1}", "submit")
        b.wait_for_height(FIXTURE_BLOCKS + 1)
        after = framework.wait_until(lambda: (lambda r: r if max(x["last_block"] for x in r) == FIXTURE_BLOCKS + 1
                                              else None)(peers(b)), 30, "B's last block")
        # The block may reach B through C first; A's copy then still arrives (A relays to every peer), as a
        # duplicate, so it counts as traffic but not as a block taken from A.
        deliverer = [r for r in after if r["last_block"] == FIXTURE_BLOCKS + 1]
        assert_eq(len(deliverer), 1, "the connection B took the block from")
        assert abs(deliverer[0]["last_block_time"] - time.time()) < 30, deliverer
        to_a = [r for r in toward(after, a) if r["direction"] == "outbound"][0]
        grown = b_before[to_a["id"]]
        assert to_a["bytes_recv"] >= grown["bytes_recv"] + len(block_hex) // 2 and \
            to_a["msgs_recv"] > grown["msgs_recv"], (grown, to_a)
        a_after = {r["id"]: r for r in peers(a)}
        for peer_id, r in before.items():
            if peer_id in a_after and r["handshake"]:
                assert a_after[peer_id]["bytes_sent"] > r["bytes_sent"], (r, a_after[peer_id])

        scenario("getsyncinfo in step, getmininginfo on a node that does not mine")
        sync = query(b, "getsyncinfo", SYNC_KEYS)
        assert_eq((sync["height"], sync["best"], sync["syncing"], sync["progress"], sync["eta_secs"]),
                  (FIXTURE_BLOCKS + 1, FIXTURE_BLOCKS + 1, False, 100.0, 0), "B's sync")
        mining = query(a, "getmininginfo", MINING_KEYS)
        chain = query(a, "chaininfo", None)
        assert_eq((mining["mining"], mining["threads"], mining["hashrate"], mining["blocks_found"],
                   mining["difficulty"]), (False, 0, 0, 0, chain["difficulty"]), "A's mining")
        # The fixture's blocks lie far in the past, so its work over its time is next to nothing.
        assert isinstance(mining["net_hashrate"], float) and mining["net_hashrate"] >= 0, mining

        scenario("a bad message scores its IP: another connection from it shows the points; a second one bans it")
        genesis = None
        with RawPeer(a.port, source="127.0.0.5") as watcher:
            genesis = watcher.greeting().genesis
            watcher.send(MSG_VERSION, version_payload(genesis, height=7))
            assert watcher.recv_type(MSG_GETADDR) is not None
            with RawPeer(a.port, source="127.0.0.5") as bad:
                bad.greeting()
                bad.send(MSG_GETBLOCKS, b"\x01\x02\x03")  # an 8-byte height cut short
                bad.wait_closed()
            a.wait_for_log(r"misbehaving 127\.0\.0\.5 \+50 \(malformed message, score 50/100\)$")
            row = [r for r in peers(a) if r["addr"].startswith("127.0.0.5:")]
            assert_eq(len(row), 1, "the watcher's connection")
            assert_eq((row[0]["direction"], row[0]["handshake"], row[0]["height"], row[0]["misbehaviour"],
                       row[0]["rtt_ms"], row[0]["last_block"]), ("inbound", True, 7, 50, None, 0),
                      "the watcher's entry")
            with RawPeer(a.port, source="127.0.0.5") as bad:
                bad.greeting()
                bad.send(MSG_GETBLOCKS, b"\x01")
                bad.wait_closed()
            a.wait_for_log(r"banned 127\.0\.0\.5 \(malformed message, score 100\)$")
            assert_eq(query(a, "getnetworkinfo", NETWORK_KEYS)["banned"], 1, "bans")
            row = [r for r in peers(a) if r["addr"].startswith("127.0.0.5:")]
            assert_eq(row[0]["misbehaviour"], 0, "a ban forgets the score")

        scenario("quorix-cli knows the four queries, -pretty included")
        for command in ("getpeerinfo", "getnetworkinfo", "getsyncinfo", "getmininginfo"):
            plain = framework.run(["quorix-cli", f"-rpcport={a.rpc_port}", command], d)
            assert_eq(plain.returncode, 0, f"quorix-cli {command}: {plain.stderr}")
            pretty = framework.run(["quorix-cli", f"-rpcport={a.rpc_port}", "-pretty", command], d)
            assert_eq(pretty.returncode, 0, f"quorix-cli -pretty {command}")
            assert "\n  " in pretty.stdout and type(json.loads(pretty.stdout)) is type(json.loads(plain.stdout))
        usage = framework.run(["quorix-cli", "--help"], d).stdout
        commands = re.findall(r"^  ([a-z]+)", usage, re.M)
        assert {"getpeerinfo", "getnetworkinfo", "getsyncinfo", "getmininginfo"} <= set(commands), usage
        for command in commands:
            assert a.rpc(command) != "ERR unknown command", f"the node does not know {command}"

        scenario("getmininginfo on a miner: its threads, blocks found and hash rate")
        c.stop()
        write_plain_wallet(c.folder, "m")
        c.wallet, c.threads = "m", 1
        c.start()
        c.wait_for_log(r"MINED block", count=2, timeout=300)

        def mined():
            before_count = len(c.lines(r"MINED block"))
            info = query(c, "getmininginfo", MINING_KEYS)
            after_count = len(c.lines(r"MINED block"))
            return info if before_count <= info["blocks_found"] <= after_count else None
        info = framework.wait_until(mined, 30, "blocks_found between two counts of the log")
        assert_eq((info["mining"], info["threads"]), (True, 1), "C mines")
        assert info["hashrate"] > 0, info


def test_sync_log_lines():
    with framework.scratch_dir() as d:
        blocks = [block for block, _ in read_chain_file(SYNC_FIXTURE)][1:]
        assert_eq(len(blocks), SYNC_BLOCKS, "blocks in the checked-in chain")
        node = Node(os.path.join(d, "node"), name="fresh").start()

        scenario(f"a test peer at height {SYNC_BLOCKS} feeds {BLOCKS_PER_SECOND} blocks a second")
        seen = []
        with RawPeer(node.port) as p:
            genesis = p.greeting().genesis
            p.send(MSG_VERSION, version_payload(genesis, height=SYNC_BLOCKS))
            start = time.monotonic()
            for i, block in enumerate(blocks):
                delay = start + i / BLOCKS_PER_SECOND - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                p.send(MSG_BLOCK, block)
                if i in (400, 700):
                    seen.append(query(node, "getsyncinfo", SYNC_KEYS))
            node.wait_for_height(SYNC_BLOCKS, timeout=120)
            node.wait_for_log(r"synced to %d of %d \(100\.0%%" % (SYNC_BLOCKS, SYNC_BLOCKS))
            row = peers(node)[0]
            assert_eq((row["last_block"], row["height"]), (SYNC_BLOCKS, SYNC_BLOCKS), "the feeder's entry")
            assert row["bytes_recv"] >= sum(len(b) + 5 for b in blocks), row

        # A loaded machine may fall behind the pace, but never accept blocks faster than they were sent.
        scenario("getsyncinfo while it ran: behind the best height, blocks coming no faster than sent")
        for s in seen:
            assert s["syncing"] and s["best"] == SYNC_BLOCKS and 0 < s["height"] < SYNC_BLOCKS, s
            assert 0 < s["blocks_per_sec"] <= 1.5 * BLOCKS_PER_SECOND, s
            expected = (SYNC_BLOCKS - s["height"]) / s["blocks_per_sec"]
            assert s["eta_secs"] is not None and abs(s["eta_secs"] - expected) <= 1 + 0.01 * expected, s
            assert_eq(s["progress"], int(s["height"] * 1000 / SYNC_BLOCKS) / 10, "progress")
        done = query(node, "getsyncinfo", SYNC_KEYS)
        assert_eq((done["syncing"], done["progress"], done["eta_secs"]), (False, 100.0, 0), "after the sync")

        scenario("the log: a line at most every 10 s while it ran, and one at the best height")
        lines = node.lines(r"\] synced to ")
        parsed = [SYNC_LINE.match(line) for line in lines]
        assert all(parsed), lines
        final = [m for m in parsed if m.group(4) == str(SYNC_BLOCKS)]
        assert_eq(len(final), 1, f"final lines in {lines}")
        assert parsed[-1] is final[0], lines
        progress = parsed[:-1]
        assert len(progress) >= 2, f"a sync of about {SYNC_BLOCKS // BLOCKS_PER_SECOND} s logged {lines}"
        clock = [int(m.group(1)) * 3600 + int(m.group(2)) * 60 + int(m.group(3)) for m in parsed]
        for earlier, later in zip(clock, clock[1:-1]):
            assert (later - earlier) % 86400 >= 10, lines
        heights = [int(m.group(4)) for m in parsed]
        assert heights == sorted(heights) and len(set(heights)) == len(heights), lines
        for m in parsed:
            assert_eq(m.group(5), str(SYNC_BLOCKS), "best")
            assert_eq(int(m.group(6)) * 10 + int(m.group(7)), int(m.group(4)) * 1000 // SYNC_BLOCKS, "percent")
            assert 0 < float(m.group(8)) <= 1.5 * BLOCKS_PER_SECOND, m.group(0)
        if node.lines(r"misbehaving|banned"):
            raise AssertionError("the feeder was scored:\n" + node.log())


if __name__ == "__main__":
    framework.main([test_three_nodes, test_sync_log_lines])
