"""Three real nodes on loopback: A mines on a fixture chain, B syncs from A, C knows only B, learns A's address
from B and connects to it; blocks and a payment travel to every node; A's dial of its own address is dropped once
for good."""
import os

import framework
from framework import assert_eq, scenario
from node_util import (MSG_ADDR, MSG_GETADDR, MSG_TX, MSG_VERSION, Node, RawPeer, copy_chain, hash_hex,
                       make_fixture_chain, read_mempool_file, txid, version_payload, write_plain_wallet)

PAYEE = "11" * 32


def queue_payment(folder):
    """A signed payment from the fixture's coins, made offline by the wallet program: the raw transaction."""
    framework.run(["kalto-wallet", "send", "w", PAYEE, "1"], cwd=folder, check=True)
    txs = read_mempool_file(os.path.join(folder, "mempool.dat"))
    assert_eq(len(txs), 1, "queued transactions")
    return txs[0]


def test_three_nodes_sync_gossip_and_relay():
    with framework.scratch_dir() as d:
        prep = os.path.join(d, "prep")
        os.makedirs(prep)
        write_plain_wallet(prep, "w")
        owner = framework.run(["kalto-wallet", "address", "w"], cwd=prep, check=True).stdout.strip()
        fixture = make_fixture_chain(os.path.join(prep, "chain.dat"), 12, owner)
        payment = queue_payment(prep)
        payment_id = hash_hex(txid(payment))[:16]

        a = Node(os.path.join(d, "a"), wallet="m", threads=1, name="A")
        a.peers = a.address  # its own address: found out by the nonce and never dialled again
        write_plain_wallet(a.folder, "m")
        copy_chain(fixture, a)
        a.start()

        scenario("A drops the connection to itself at both ends and forgets its own address")
        a.wait_for_log(r"self-connection -> drop$", count=2)
        # Gossip from B may teach A its own address again later; only the dial is ruled out for good.
        framework.wait_until(lambda: os.path.exists(a.path("peers.dat")) and a.address not in a.peers_file(),
                             30, "A's peers.dat without its own address")

        b = Node(os.path.join(d, "b"), peers=a.address, name="B").start()
        c = Node(os.path.join(d, "c"), peers=b.address, name="C").start()

        scenario("B learns A's height at the handshake and syncs the fixture and A's blocks")
        b.wait_for_log(r"\] peer 127\.0\.0\.1:%d at height \d+$" % a.port)
        a.wait_for_log(r"\] peer 127\.0\.0\.1:%d at height \d+$" % b.port)
        b.wait_for_height(13, timeout=300)

        scenario("C knows only B, learns A's address from B and connects to it")
        c.wait_for_log(r"learned \d+ new peer address\(es\)$")
        c.wait_for_log(r"connected to 127\.0\.0\.1:%d$" % a.port, timeout=120)
        if a.address not in c.peers_file():
            raise AssertionError(f"C's peers.dat lacks A: {c.peers_file()}")

        scenario("blocks A mines after everyone joined reach B and C")
        target = a.height() + 1
        a.wait_for_height(target, timeout=600)
        for n in (b, c):
            framework.wait_until(lambda: n.height() >= target and n.blocks()[target][1] == a.blocks()[target][1],
                                 300, f"{n.name} to hold A's block {target}")

        scenario("a payment handed to B reaches A and C, and is not sent back to its sender")
        with RawPeer(b.port) as p:
            genesis = p.greeting().genesis
            p.send(MSG_VERSION, version_payload(genesis))
            p.send(MSG_TX, payment)
            p.send(MSG_GETADDR)
            while True:  # B handles our messages in order: anything it relays to us comes before this reply
                f = p.recv()
                if f is None:
                    raise AssertionError("B closed the connection")
                if f[0] == MSG_TX:
                    raise AssertionError("B relayed the payment back to its sender")
                if f[0] == MSG_ADDR:
                    break
        for n in (b, a, c):
            n.wait_for_log(r"relayed tx %s$" % payment_id)
        for n in (a, b, c):
            assert_eq(len(n.lines(r"relayed tx %s$" % payment_id)), 1, f"{n.name}'s relay lines for the payment")

        assert_eq(len(a.lines(r"self-connection -> drop$")), 2, "A's self-connection lines at the end")
        for n in (a, b, c):
            if n.lines(r"misbehaving|banned"):
                raise AssertionError(f"{n.name} scored a well-behaved peer:\n{n.log()}")


if __name__ == "__main__":
    framework.main([test_three_nodes_sync_gossip_and_relay])
