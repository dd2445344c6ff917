"""Batch sync: a node holding a fixture chain serves MSG_GETBLOCKS in batches of its QUORIX_SYNC_BATCH, and a node
started later with an empty chain catches up through many batches; an orphan makes it ask from 25 below its tip."""
import os
import struct
import time

import framework
from framework import assert_eq, scenario
from node_util import (MSG_ADDR, MSG_BLOCK, MSG_GETADDR, MSG_GETBLOCKS, MSG_VERSION, Node, RawPeer, block_on,
                       coinbase_tx, copy_chain, make_fixture_chain, read_chain_file, version_payload)

FIXTURE_BLOCKS = 40
BATCH = "6"


def served_blocks(peer, start):
    """The blocks a node sends for MSG_GETBLOCKS(start): everything before the reply to a following MSG_GETADDR."""
    peer.send(MSG_GETBLOCKS, struct.pack("<Q", start))
    peer.send(MSG_GETADDR)
    blocks = []
    while True:
        f = peer.recv()
        if f is None:
            raise AssertionError("connection closed while blocks were served")
        if f[0] == MSG_ADDR:
            return blocks
        if f[0] == MSG_BLOCK:
            blocks.append(f[1])


def test_late_node_catches_up_in_batches():
    with framework.scratch_dir() as d:
        fixture = make_fixture_chain(os.path.join(d, "fixture.dat"), FIXTURE_BLOCKS)
        chain = [block for block, _ in read_chain_file(fixture)]
        env = {"QUORIX_SYNC_BATCH": BATCH}
        a = Node(os.path.join(d, "a"), env=env, name="A")
        copy_chain(fixture, a)
        a.start()
        a.wait_for_log(r"node up at height %d," % FIXTURE_BLOCKS)

        scenario("MSG_GETBLOCKS is served from its start height, at most one batch, never past the tip")
        with RawPeer(a.port) as p:
            p.greeting()
            for start, heights in ((30, range(30, 36)), (37, range(37, 41)), (0, range(0, 6)),
                                   (FIXTURE_BLOCKS + 1, range(0))):
                got = served_blocks(p, start)
                assert_eq(got, [chain[h] for h in heights], f"blocks served for start {start}")

        scenario("a node started later with an empty chain catches up batch by batch")
        b = Node(os.path.join(d, "b"), peers=a.address, env=env, name="B").start()
        b.wait_for_log(r"\] peer 127\.0\.0\.1:%d at height %d$" % (a.port, FIXTURE_BLOCKS))
        b.wait_for_height(FIXTURE_BLOCKS, timeout=300)
        assert_eq(b.tip(), a.tip(), "B's tip")
        b.wait_for_log(r"accepted block, tip now %d [0-9a-f]{16}$" % FIXTURE_BLOCKS)
        assert_eq(len(b.lines(r"accepted block, tip now")), FIXTURE_BLOCKS, "blocks B accepted")

        scenario("an orphan makes the node ask its sender from 25 below its tip")
        with RawPeer(b.port) as p:
            genesis = p.greeting().genesis
            p.send(MSG_VERSION, version_payload(genesis, height=0))
            unknown_parent = bytes(range(32))
            p.send(MSG_BLOCK, block_on(unknown_parent, 0x200F0000, int(time.time()), coinbase_tx(41)))
            f = p.recv_type(MSG_GETBLOCKS)
            if f is None:
                raise AssertionError("no MSG_GETBLOCKS after an orphan")
            assert_eq(struct.unpack("<Q", f[1][:8])[0], FIXTURE_BLOCKS - 25, "start height asked for")
        if b.lines(r"misbehaving|banned"):
            raise AssertionError("an orphan was scored:\n" + b.log())


if __name__ == "__main__":
    framework.main([test_late_node_catches_up_in_batches])
