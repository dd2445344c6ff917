"""A hand-written peer against a real quorixd: the handshake checks (wrong magic, own nonce, other genesis, short and
long versions), frame limits, address gossip and its limits (one host teaches at most 200 addresses, whatever its
ports), the flood limit, bans, the inbound limit per address and an invalid block.

Points and bans are kept per IP and test connections come from 127.0.0.1 unless a case picks another loopback
address, so each group of cases that ends in a ban runs on a freshly started node (bans live in memory only).
"""
import os
import re
import socket
import struct
import time

import framework
from framework import assert_eq, encode_frame, scenario
from node_util import (MAINNET_MAGIC, MSG_ADDR, MSG_BLOCK, MSG_GETADDR, MSG_TX, MSG_VERSION, Node, RawPeer, Version,
                       addr_payload, block_on, coinbase_tx, read_var_count, version_payload)

BAN_REFUSED = "inbound peer from 127.0.0.1"
PER_SOURCE = 200  # addresses one host may teach
PER_ADDRESS = 8  # inbound connections from one address
OTHER_HOST = "127.0.0.2"


def handshake(node, listen_port=0, height=0, source="127.0.0.1"):
    """A peer that has sent a valid version and read the node's greeting and its MSG_GETADDR."""
    peer = RawPeer(node.port, source=source)
    greeting = peer.greeting()
    peer.send(MSG_VERSION, version_payload(greeting.genesis, listen_port=listen_port, height=height))
    if peer.recv_type(MSG_GETADDR) is None:
        raise AssertionError("no MSG_GETADDR after a valid version")
    return peer, greeting


def addr_reply(peer):
    """Asks for addresses and returns [(host, port)] of the reply. Messages are answered in order, so anything else
    arriving first was sent before our request was handled: a failure here."""
    peer.send(MSG_GETADDR)
    f = peer.recv()
    if f is None:
        raise AssertionError("connection closed instead of MSG_ADDR")
    if f[0] != MSG_ADDR:
        raise AssertionError(f"message type {f[0]} arrived before the MSG_ADDR reply")
    return parse_addr(f[1])


def parse_addr(payload):
    n, pos = read_var_count(payload, 0)
    out = []
    for _ in range(n):
        length, pos = read_var_count(payload, pos)
        host = payload[pos:pos + length].decode("latin-1")
        pos += length
        out.append((host, struct.unpack("<H", payload[pos:pos + 2])[0]))
        pos += 2
    return out


def expect_refused(node):
    """A banned IP is accepted by TCP and closed at once: no greeting, no log line."""
    mark = node.mark()
    with RawPeer(node.port) as p:
        assert_eq(p.recv(), None, "first read on a banned connection")
    if node.lines("inbound peer from", after=mark):
        raise AssertionError("a banned IP's connection was logged as a peer")


def test_handshake_frames_and_address_gossip():
    with framework.scratch_dir() as d, socket.socket() as holder:
        holder.bind(("127.0.0.1", 0))  # bound, never listening: an advertised port nobody answers on
        advertised_port = holder.getsockname()[1]
        node = Node(d).start()
        scenario("the node greets first with its 58-byte regtest version")
        with RawPeer(node.port) as p:
            f = p.recv_type(MSG_VERSION)
            assert_eq(len(f[1]), 58, "version payload size")
            v = Version(f[1])
            assert_eq((v.magic, v.protocol, v.listen_port, v.height), (0x51585254, 1, node.port, 0), "version")
            genesis, nonce = v.genesis, v.nonce

        scenario("its own nonce: self-connection, dropped without points")
        with RawPeer(node.port) as p:
            p.send(MSG_VERSION, version_payload(genesis, nonce=nonce))
            p.wait_closed()
        node.wait_for_log(r"self-connection -> drop$")

        scenario("another genesis: dropped without points")
        with RawPeer(node.port) as p:
            p.send(MSG_VERSION, version_payload(bytes(32)))
            p.wait_closed()
        node.wait_for_log(r"genesis mismatch -> drop$")

        scenario("a 60-byte version with port 0 is handled; the extra bytes are ignored; nothing is learned")
        with RawPeer(node.port) as p:
            p.recv_type(MSG_VERSION)
            p.send(MSG_VERSION, version_payload(genesis, height=0) + b"\xee\xff")
            assert p.recv_type(MSG_GETADDR) is not None, "no MSG_GETADDR after a 60-byte version"
        node.wait_for_log(r"\] peer 127\.0\.0\.1 at height 0$")
        assert_eq(node.peers_file(), [], "peers.dat after a port-0 peer")

        scenario("an advertised port is learned and written to peers.dat")
        p, _ = handshake(node, listen_port=advertised_port, height=0)
        p.close()
        node.wait_for_log(r"\] peer 127\.0\.0\.1:%d at height 0$" % advertised_port)
        framework.wait_until(lambda: node.peers_file() == [f"127.0.0.1:{advertised_port}"], 10, "peers.dat")

        scenario("frame limits: 0 and 0x200001 close without points, 0x200000 is read")
        for length in (0, 0x200001):
            mark = node.mark()
            with RawPeer(node.port) as p:
                p.recv_type(MSG_VERSION)
                p.send_raw(struct.pack("<I", length) + b"\x05")
                p.wait_closed()
            node.wait_for_log(r"peer disconnected$", after=mark)
        with RawPeer(node.port) as p:
            p.greeting()
            p.send_raw(struct.pack("<I", 0x200000) + b"\x63" + bytes(0x1FFFFF))  # unknown type 99: ignored
            assert_eq(addr_reply(p)[:1], [("127.0.0.1", advertised_port)], "reply after the largest frame")
        if node.lines("misbehaving|banned"):
            raise AssertionError("points given for frame limits: " + "\n".join(node.lines("misbehaving|banned")))

        scenario("MSG_ADDR of 600 entries from the host that taught the advertised address: bad, known and port-0 "
                 "entries not counted, and the host teaches 200 addresses in all")
        bad = [("", 5), ("127.0.0.1", 0), ("a:b", 5), ("a b", 5), ("a\nb", 5), ("x" * 256, 5),
               ("127.0.0.1", advertised_port)]
        good = [("127.0.0.1", 1000 + i) for i in range(600 - len(bad))]
        entries = bad + good
        with RawPeer(node.port) as p:
            p.greeting()
            p.send(MSG_ADDR, addr_payload(entries))
            addr_reply(p)
            expected_new = PER_SOURCE - 1
            node.wait_for_log(r"learned %d new peer address\(es\)$" % expected_new)
            expected_book = ({f"127.0.0.1:{port}" for _, port in good[:expected_new]} |
                             {f"127.0.0.1:{advertised_port}"})
            framework.wait_until(lambda: set(node.peers_file()) == expected_book, 15, "peers.dat entries")
            book = node.peers_file()
            assert_eq(len(book), PER_SOURCE, "peers.dat lines")

            scenario("the same list again teaches nothing: no file write, no log line")
            before = os.stat(node.path("peers.dat")).st_mtime_ns
            p.send(MSG_ADDR, addr_payload(entries))
            shared = addr_reply(p)
            assert_eq(len(node.lines(r"learned \d+ new")), 1, "learned lines")
            assert_eq(os.stat(node.path("peers.dat")).st_mtime_ns, before, "peers.dat rewritten")

            scenario("MSG_GETADDR: 50 distinct addresses of the book, chosen afresh for each request")
            again = addr_reply(p)
            for reply in (shared, again):
                texts = {f"{h}:{port}" for h, port in reply}
                assert_eq(len(reply), 50, "shared addresses")
                assert_eq(len(texts), 50, "distinct shared addresses")
                if not texts <= set(book):
                    raise AssertionError(f"shared addresses outside the book: {sorted(texts - set(book))}")
            if set(shared) == set(again):
                raise AssertionError("two requests were answered with the same 50 of the book")

        scenario("another port of the same host is the same source: it teaches nothing more")
        with RawPeer(node.port) as p:
            p.greeting()
            p.send(MSG_ADDR, addr_payload([("127.0.0.1", 7000 + i) for i in range(20)]))
            addr_reply(p)
        assert_eq(len(node.lines(r"learned \d+ new")), 1, "learned lines")

        scenario("an MSG_ADDR ending inside an entry: malformed, earlier entries stay, no file write")
        with RawPeer(node.port, source=OTHER_HOST) as p:
            payload = addr_payload([("0.0.0.1", 7), ("0.0.0.2", 7), ("0.0.0.3", 7)])
            p.send(MSG_ADDR, payload[:-3])
            p.wait_closed()
        node.wait_for_log(r"misbehaving %s \+50 \(malformed message, score 50/100\)$" % re.escape(OTHER_HOST))
        time.sleep(1)
        if "0.0.0.1:7" in node.peers_file():
            raise AssertionError("peers.dat written for a malformed MSG_ADDR")
        assert_eq(len(node.lines(r"learned \d+ new")), 1, "learned lines")
        with RawPeer(node.port, source=OTHER_HOST) as p:
            p.greeting()
            p.send(MSG_ADDR, addr_payload([("0.0.0.1", 7), ("0.0.0.2", 7), ("0.0.0.3", 7)]))
            addr_reply(p)
        # Only the entry after the cut is new: the two before it were kept.
        node.wait_for_log(r"learned 1 new peer address\(es\)$", what="the entries before the cut to be known")


def test_flood_twice_bans():
    with framework.scratch_dir() as d:
        node = Node(d).start()
        scenario("a first flood costs 50 points and the connection")
        for round_, line in ((1, r"misbehaving 127\.0\.0\.1 \+50 \(message flood, score 50/100\)$"),
                             (2, r"banned 127\.0\.0\.1 \(message flood, score 100\)$")):
            if round_ == 2:
                scenario("a second flood bans the IP")
            with RawPeer(node.port) as p:
                p.recv_type(MSG_VERSION)
                # Far more than the 512-message allowance plus what 128 per second refills while they are read.
                p.send_raw(encode_frame(MSG_GETADDR) * 4000)
                p.wait_closed()
            node.wait_for_log(line)
        scenario("the banned IP is closed at once without a log line")
        expect_refused(node)


def test_wrong_magic_and_short_version():
    with framework.scratch_dir() as d:
        node = Node(d).start()
        scenario("a 57-byte version: 50 points, connection closed")
        with RawPeer(node.port) as p:
            genesis = p.greeting().genesis
            p.send(MSG_VERSION, version_payload(genesis)[:57])
            p.wait_closed()
        node.wait_for_log(r"misbehaving 127\.0\.0\.1 \+50 \(malformed message, score 50/100\)$")

        scenario("the mainnet magic: an immediate ban")
        with RawPeer(node.port) as p:
            p.send(MSG_VERSION, version_payload(genesis, magic=MAINNET_MAGIC))
            p.wait_closed()
        node.wait_for_log(r"banned 127\.0\.0\.1 \(wrong network magic\)$")
        expect_refused(node)


def test_invalid_block_bans_at_once_and_is_not_relayed():
    with framework.scratch_dir() as d:
        node = Node(d).start()
        watcher, greeting = handshake(node)
        with RawPeer(node.port) as p:
            p.greeting()
            bad = block_on(greeting.genesis, 0x207FFFFF, int(time.time()), coinbase_tx(1))
            p.send(MSG_BLOCK, bad)
            p.wait_closed()
        node.wait_for_log(r"banned 127\.0\.0\.1 \(invalid block: incorrect difficulty bits, score 100\)$")
        assert_eq(node.height(), 0, "height after the invalid block")
        scenario("the block was not relayed to the other peer")
        addr_reply(watcher)
        watcher.close()
        expect_refused(node)


def test_invalid_and_flooding_transactions():
    no_inputs = struct.pack("<I", 1) + b"\x00" + b"\x01" + struct.pack("<Q", 5000) + b"\x20" + bytes(32) + bytes(8)
    # One input naming an output nobody made: refused as a missing input, which an honest peer may send (a race).
    missing = (struct.pack("<I", 1) + b"\x01" + bytes(32) + b"\x00\x00\x00\x00" + b"\x60" + bytes(96) +
               b"\xff\xff\xff\xff" + b"\x01" + struct.pack("<Q", 5000) + b"\x20" + bytes(32) + bytes(8))
    with framework.scratch_dir() as d:
        node = Node(d).start()
        scenario("transactions with a missing input cost nothing, but each counts toward the flood limit")
        with RawPeer(node.port, source="127.0.0.4") as p:
            p.greeting()
            for _ in range(20):
                p.send(MSG_TX, missing)
            addr_reply(p)
            if node.lines("misbehaving|banned"):
                raise AssertionError("points for a missing input:\n" + node.log())
            p.send_raw(encode_frame(MSG_TX, missing) * 4000)
            p.wait_closed()
        node.wait_for_log(r"misbehaving 127\.0\.0\.4 \+50 \(message flood, score 50/100\)$")

        scenario("an invalid transaction bans its sender at once and is not pooled")
        with RawPeer(node.port, source="127.0.0.5") as p:
            p.greeting()
            p.send(MSG_TX, no_inputs)
            p.wait_closed()
        node.wait_for_log(r"banned 127\.0\.0\.5 \(invalid transaction: no inputs, score 100\)$")
        assert_eq(node.mempool(), [], "pool")
        with RawPeer(node.port, source="127.0.0.5") as p:
            assert_eq(p.recv(), None, "a banned address's first read")


def test_inbound_connections_per_address():
    with framework.scratch_dir() as d:
        node = Node(d).start()
        scenario("eight inbound connections from one address are kept; a ninth is closed at once")
        kept = [RawPeer(node.port) for _ in range(PER_ADDRESS)]
        try:
            for p in kept:
                p.greeting()
            with RawPeer(node.port) as p:
                assert_eq(p.recv(), None, "the ninth connection's first read")
            scenario("another address is still taken in")
            with RawPeer(node.port, source=OTHER_HOST) as p:
                p.greeting()
            assert_eq(len(node.lines(r"inbound peer from 127\.0\.0\.1$")), PER_ADDRESS, "inbound lines")
        finally:
            for p in kept:
                p.close()

        scenario("a burst of handshakes, each advertising a new port: peers.dat is written at most every 5 s")
        writes, last = 0, None
        start = time.monotonic()
        for i in range(20):
            p, _ = handshake(node, listen_port=20000 + i, source="127.0.0.3")
            p.close()
            stamp = os.stat(node.path("peers.dat")).st_mtime_ns if os.path.exists(node.path("peers.dat")) else None
            if stamp != last:
                writes, last = writes + 1, stamp
        took = time.monotonic() - start
        assert writes <= 1 + int(took / 5), f"{writes} writes of peers.dat in {took:.1f} s"
        framework.wait_until(lambda: len(node.peers_file()) == 20, 15, "every advertised address in peers.dat")


if __name__ == "__main__":
    framework.main([
        test_handshake_frames_and_address_gossip,
        test_flood_twice_bans,
        test_wrong_magic_and_short_version,
        test_invalid_block_bans_at_once_and_is_not_relayed,
        test_invalid_and_flooding_transactions,
        test_inbound_connections_per_address,
    ])
