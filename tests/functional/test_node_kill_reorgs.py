"""A node made to reorganise back and forth between two branches, killed with SIGKILL at random moments: every
reorganisation cuts chain.dat back to the fork in place and appends the other branch, so a kill can land between
any two of its writes. chain.dat must always load on the next start (never moved aside) to a chain of one branch or
the other (the fork included), and the wallet program's read-only commands, run while the node writes, must always
find a whole chain.

The two branches are mined by quorix-chaingen from the same genesis block on the same schedule, so the blocks at
one height carry the same bits and the longer branch is the heavier one: submitting them in turns (A1; B1 B2; A2 A3;
B3 B4; ...) hands the lead from one branch to the other at every turn.
"""
import os
import random
import threading
import time

import framework
from framework import scenario
from node_util import Node, kill_hard, make_fixture_chain, read_chain_file
from rpc_util import rpc_call, wait_for_rpc
from wallet_util import info_while

BRANCH_BLOCKS = 16
CYCLES = 20
TIME_LIMIT = 150  # seconds for all cycles together; fewer cycles run on a slow machine


def turns(a, b):
    """The blocks of the two branches in turns, each turn one block longer than the other branch so far."""
    order, i, j = [a[0]], 1, 0
    while i < len(a) or j < len(b):
        order += b[j:j + 2]
        j += 2
        order += a[i:i + 2]
        i += 2
    return order


def submit_all(node, blocks, replies, stop):
    """Submits every block in order, noting each reply, until the node goes away or stop is set."""
    for block in blocks:
        if stop.is_set():
            return
        try:
            replies.append(rpc_call(node.rpc_port, "submit " + block.hex(), timeout=10))
        except (OSError, AssertionError):  # killed before it could reply
            return


def test_sigkill_during_reorganisations_never_costs_the_chain_file():
    with framework.scratch_dir() as d:
        branches = []
        for tag in ("aa", "bb"):
            fixture = make_fixture_chain(os.path.join(d, f"{tag}.dat"), BRANCH_BLOCKS, tag * 32)
            branches.append(read_chain_file(fixture))
        genesis = branches[0][0]
        if branches[1][0] != genesis:
            raise AssertionError("the branches do not share their genesis block")
        ids = [[block_id for _, block_id in chain] for chain in branches]
        order = turns([block for block, _ in branches[0][1:]], [block for block, _ in branches[1][1:]])

        node = Node(os.path.join(d, "node"))
        rng = random.Random(int.from_bytes(os.urandom(4), "little"))
        start = time.monotonic()
        cycles = reads = 0
        heights = set()
        while cycles < CYCLES and time.monotonic() - start < TIME_LIMIT:
            scenario(f"cycle {cycles}")
            mark = node.mark()
            node.start()
            node.wait_for_log(r"node up at height \d+", after=mark)
            wait_for_rpc(node.rpc_port, node.proc)
            if any(name.startswith("chain.dat.corrupt") for name in os.listdir(node.folder)):
                raise AssertionError(f"cycle {cycles}: chain.dat was moved aside:\n{node.log()}")
            loaded = [block_id for _, block_id in read_chain_file(node.path("chain.dat"))]
            if not any(loaded == chain[:len(loaded)] for chain in ids):
                raise AssertionError(f"cycle {cycles}: chain.dat loads to {len(loaded)} blocks of neither branch")
            heights.add(len(loaded) - 1)

            # The whole sequence again: the blocks the node keeps come back as duplicates, the side branch it lost
            # at the restart is stored anew, and every turn reorganises.
            replies, stop = [], threading.Event()
            submitter = threading.Thread(target=submit_all, args=(node, order, replies, stop))
            submitter.start()
            if cycles % 4 == 0:
                reads += info_while(node.folder, rng.uniform(0.2, 1.0), "reorganised")
            else:
                time.sleep(rng.uniform(0.02, 0.6))
            kill_hard(node)
            stop.set()
            submitter.join()
            bad = [r for r in replies if not (r.startswith("OK ") or r == "ERR duplicate block")]
            if bad:
                raise AssertionError(f"cycle {cycles}: submits refused: {bad[:3]}")
            cycles += 1

        scenario("a last start without a kill: the node ends on the longer branch")
        node.start()
        wait_for_rpc(node.rpc_port, node.proc)
        replies = []
        submit_all(node, order, replies, threading.Event())
        node.stop()
        final = [block_id for _, block_id in read_chain_file(node.path("chain.dat"))]
        longer = ids[1] if len(ids[1]) >= len(ids[0]) else ids[0]
        framework.assert_eq(final, longer, "the chain after every block")
        print(f"{cycles} kills, {reads} wallet reads, start heights {sorted(heights)}", flush=True)
        if cycles < 8:
            raise AssertionError(f"only {cycles} cycles ran in {TIME_LIMIT} s")


if __name__ == "__main__":
    framework.main([test_sigkill_during_reorganisations_never_costs_the_chain_file])
