"""How evenly connections spread: starts 16 and then 32 regtest nodes on loopback, each told of 1 to 3 other nodes
at random, lets the connection managers work, and prints every node's peer count, the busiest node's count and the
median, and their ratio (the aim: at most 1.5).

Not a ctest test. Run from the source folder after a build:
    python3 bench/peer_spread.py [--nodes 16,32] [--seconds 90] [--seed N]
Needs build/bin/quorixd (or KALTO_BIN_DIR). Every node is stopped at the end.
"""
import argparse
import os
import random
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "functional"))
os.environ.setdefault("KALTO_BIN_DIR", os.path.join(HERE, "..", "build", "bin"))

import framework  # noqa: E402
from node_util import Node  # noqa: E402


def peer_count(node):
    reply = node.rpc("chaininfo", timeout=10) or ""
    m = re.search(r'"peers":(\d+)', reply)
    return int(m.group(1)) if m else -1


def run(n, seconds, rng):
    with framework.scratch_dir(prefix="kalto-spread-") as d:
        nodes = []
        ports = set()
        while len(ports) < n:
            ports.add(framework.free_port(pair=True))
        for i, port in enumerate(sorted(ports)):
            nodes.append(Node(os.path.join(d, f"n{i:02d}"), port=port, name=f"n{i:02d}"))
        for node in nodes:
            others = [m for m in nodes if m is not node]
            node.peers = ",".join(m.address for m in rng.sample(others, rng.randint(1, 3)))
        try:
            for node in nodes:
                node.start(wait_ready=False)
            for node in nodes:
                node.wait_for_log(r"listening on port %d\b" % node.port, what=f"{node.name} to listen")
            started = time.monotonic()
            for mark in range(30, seconds + 1, 30):
                time.sleep(max(0.0, started + mark - time.monotonic()))
                counts = [peer_count(node) for node in nodes]
                busiest, median = max(counts), statistics.median(counts)
                print(f"{n} nodes, {mark:3d} s: busiest {busiest}, median {median:g}, ratio "
                      f"{busiest / median if median else float('inf'):.2f}", flush=True)
            print(f"{n} nodes, peer counts in port order: {counts}", flush=True)
        finally:
            framework.stop_all()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--nodes", default="16,32")
    parser.add_argument("--seconds", type=int, default=90)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args()
    seed = args.seed if args.seed is not None else random.randrange(1 << 30)
    print(f"seed {seed}", flush=True)
    rng = random.Random(seed)
    for n in (int(x) for x in args.nodes.split(",")):
        run(n, args.seconds, rng)


if __name__ == "__main__":
    main()
