"""A mining node killed with SIGKILL at random moments, again and again: chain.dat always loads on the next start
(it is never moved aside as unreadable) and the height the node starts at never lies more than one block below the
height the file held just before the kill. The chain starts a few blocks below 253 blocks, so the runs cross the
point where the block count needs a wider encoding (the one save that replaces the file whole). Meanwhile the
wallet program's read-only commands load the file the node is appending to and always find a whole chain.

The starting chain is written here rather than mined: a chain file is trusted on load, so its blocks only need to
be well formed and linked by their stored ids.
"""
import glob
import os
import random
import time

import framework
from framework import scenario
from node_util import Node, blake2b256, block_on, coinbase_tx, kill_hard, read_var_count, var_count, \
    write_plain_wallet
from wallet_util import info_while, wallet

CYCLES = 30
TIME_LIMIT = 150  # seconds for all cycles together; fewer cycles run on a slow machine
START_HEIGHT = 249


def write_trusted_chain(folder, blocks):
    """chain.dat of the network's genesis block (from the wallet's init) and `blocks` coinbase-only blocks 60 s
    apart under made-up ids."""
    proc = wallet(["init"], folder)
    if proc.returncode != 0:
        raise AssertionError(f"init failed: {proc.stdout}")
    path = os.path.join(folder, "chain.dat")
    with open(path, "rb") as f:
        data = f.read()
    _, pos = read_var_count(data, 4)
    genesis = data[pos:]
    time0 = int.from_bytes(genesis[68:76], "little")
    bits = int.from_bytes(genesis[76:80], "little")
    out = bytearray(data[:4] + var_count(blocks + 1) + genesis)
    prev = genesis[-32:]
    for h in range(1, blocks + 1):
        block = block_on(prev, bits, time0 + 60 * h, coinbase_tx(h))
        prev = blake2b256(block[:88])
        out += block + prev
    with open(path, "wb") as f:
        f.write(out)


def test_sigkill_never_costs_the_chain_file():
    with framework.scratch_dir() as d:
        node = Node(os.path.join(d, "node"), wallet="m", threads=1)
        write_trusted_chain(node.folder, START_HEIGHT)
        write_plain_wallet(node.folder, "m")
        rng = random.Random(int.from_bytes(os.urandom(4), "little"))
        start = time.monotonic()
        last_height = START_HEIGHT
        cycles = 0
        reads = 0
        while cycles < CYCLES and time.monotonic() - start < TIME_LIMIT:
            scenario(f"cycle {cycles}: start at height {last_height}")
            mark = node.mark()
            node.start()
            up = node.wait_for_log(r"node up at height (\d+)", after=mark)
            started_at = int(up.group(1))
            if started_at < last_height - 1:
                raise AssertionError(f"cycle {cycles}: chain.dat held height {last_height} before the kill, the "
                                     f"node came back at {started_at}")
            if glob.glob(node.path("chain.dat.corrupt*")):
                raise AssertionError(f"cycle {cycles}: chain.dat was moved aside:\n{node.log()}")
            # Every few cycles the wallet reads the files while the node writes them.
            if cycles % 5 == 0:
                reads += info_while(node.folder, 1.0, "ran")
            else:
                time.sleep(rng.uniform(0.05, 1.0))
            last_height = node.height()
            kill_hard(node)
            cycles += 1
        final = node.height()
        print(f"{cycles} kills, {reads} wallet reads, height {final}", flush=True)
        if cycles < 10:
            raise AssertionError(f"only {cycles} cycles ran in {TIME_LIMIT} s")
        if final < 253:
            raise AssertionError(f"the chain never crossed 253 blocks (height {final})")


if __name__ == "__main__":
    framework.main([test_sigkill_never_costs_the_chain_file])
