"""An orphan flood from one peer: 200 well-formed blocks with made-up parents. The node stays responsive (it tells an
orphan without a proof-of-work hash), asks the sender for blocks once instead of once per orphan, and scores nothing.
"""
import os
import time

import framework
from framework import assert_eq, scenario
from node_util import MSG_ADDR, MSG_BLOCK, MSG_GETADDR, MSG_GETBLOCKS, MSG_VERSION, Node, RawPeer, block_on, \
    coinbase_tx, version_payload

ORPHANS = 200


def test_orphan_flood_costs_little_and_asks_once():
    with framework.scratch_dir() as d:
        with Node(d) as node:
            with RawPeer(node.port) as peer:
                genesis = peer.greeting().genesis
                peer.send(MSG_VERSION, version_payload(genesis, height=0))
                if peer.recv_type(MSG_GETADDR) is None:
                    raise AssertionError("no MSG_GETADDR after a valid version")

                scenario(f"{ORPHANS} orphans with random parents, then an info request")
                now = int(time.time())
                for i in range(ORPHANS):
                    peer.send(MSG_BLOCK, block_on(os.urandom(32), 0x200F0000, now, coinbase_tx(1 + i)))
                # Messages are handled in order: the reply to this MSG_GETADDR comes after every orphan was decided.
                peer.send(MSG_GETADDR)
                requests = 0
                while True:
                    f = peer.recv()
                    if f is None:
                        raise AssertionError("the node closed the connection during the orphans:\n" + node.log())
                    if f[0] == MSG_GETBLOCKS:
                        requests += 1
                    if f[0] == MSG_ADDR:
                        break
                started = time.monotonic()
                reply = node.rpc("info", timeout=10)
                took = time.monotonic() - started
                if not reply or took > 2.0:
                    raise AssertionError(f"info took {took:.1f} s after the flood: {reply!r}")
                assert_eq(requests, 1, "block requests the orphans made")
                assert_eq(node.height(), 0, "height")
        if node.lines(r"misbehaving|banned"):
            raise AssertionError("orphans were scored:\n" + node.log())


if __name__ == "__main__":
    framework.main([test_orphan_flood_costs_little_and_asks_once])
