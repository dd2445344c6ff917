"""Two nodes mine separate branches on the same fixture chain, A's branch confirming a payment; when they meet,
both end on B's heavier branch and the payment that left the active chain is back in both mempools."""
import os

import framework
from framework import assert_eq, scenario
from node_util import Node, copy_chain, hash_hex, make_fixture_chain, read_mempool_file, split_block, txid, \
    write_plain_wallet

PAYEE = "22" * 32
REGTEST_POW_LIMIT = 15 << 248


def compact_to_target(bits):
    exponent, mantissa = bits >> 24, bits & 0x7FFFFF
    if exponent <= 3:
        return mantissa >> (8 * (3 - exponent))
    return (mantissa << (8 * (exponent - 3))) % (1 << 256)


def chain_work(node):
    """Sum of the blocks' difficulties from height 1: the measure of the heavier branch."""
    work = 0.0
    for block, _ in node.blocks()[1:]:
        bits = int.from_bytes(block[76:80], "little")
        work += REGTEST_POW_LIMIT / max(1, compact_to_target(bits))
    return work


def block_txids(node):
    return {txid(tx) for block, _ in node.blocks() for tx in split_block(block)[1]}


def test_branches_meet_and_the_losing_payment_returns():
    with framework.scratch_dir() as d:
        a = Node(os.path.join(d, "a"), wallet="m", threads=1, name="A")
        b = Node(os.path.join(d, "b"), wallet="n", threads=1, name="B")
        write_plain_wallet(a.folder, "w")
        write_plain_wallet(a.folder, "m")
        write_plain_wallet(b.folder, "n")
        owner = framework.run(["kalto-wallet", "address", "w"], cwd=a.folder, check=True).stdout.strip()
        fixture = make_fixture_chain(os.path.join(d, "fixture.dat"), 12, owner)
        copy_chain(fixture, a)
        copy_chain(fixture, b)
        framework.run(["kalto-wallet", "send", "w", PAYEE, "1"], cwd=a.folder, check=True)
        (payment,) = read_mempool_file(a.path("mempool.dat"))
        payment_id = txid(payment)

        scenario("A mines the payment into its branch; B, alone, mines a heavier one")
        a.start()
        framework.wait_until(lambda: payment_id in block_txids(a), 300, "A to confirm the payment")
        a.stop()
        b.start()
        framework.wait_until(lambda: chain_work(b) > chain_work(a) and b.height() > a.height(), 600,
                             "B's branch to outweigh A's")
        b.stop()
        if payment_id in block_txids(b):
            raise AssertionError("B's branch holds the payment; the branches were not separate")

        scenario("A, no longer mining, meets B: it reorganises to B's branch and re-pools the payment")
        b.wallet = a.wallet = None
        b.threads = a.threads = None
        b.start()
        a.peers = b.address
        a.start()
        framework.wait_until(lambda: a.tip() == b.tip(), 300, "A to take B's tip")
        a.wait_for_log(r"returned 1 transaction\(s\) of disconnected blocks to the mempool$")
        if payment_id in block_txids(a):
            raise AssertionError("the payment is still in A's active chain")
        framework.wait_until(lambda: a.mempool() == [payment], 60, "the payment in A's mempool.dat")

        scenario("the re-pooled payment reaches the winner's mempool too")
        b.wait_for_log(r"relayed tx %s$" % hash_hex(payment_id)[:16])
        framework.wait_until(lambda: b.mempool() == [payment], 60, "the payment in B's mempool.dat")
        assert_eq(a.tip(), b.tip(), "tips at the end")
        for n in (a, b):
            if n.lines(r"misbehaving|banned"):
                raise AssertionError(f"{n.name} scored its peer:\n{n.log()}")


if __name__ == "__main__":
    framework.main([test_branches_meet_and_the_losing_payment_returns])
