#!/usr/bin/env python3
"""Sync benchmark: an empty regtest node catches up with another that holds N real blocks (quorix-chaingen), over
loopback, and the time it takes is set against N proof-of-work hashes timed one after another in the same run
(crypto_bench's BM_PowHash_LargePages, the scratchpad kind the node checks blocks with). Checking each block's proof
of work is the one cost a sync cannot avoid; the node checks the blocks of a batch on every core, so on two cores
the sync can take well under the time of the hashes in a row, and the ratio shows how far. The target node's CPU
seconds are printed beside it (per block against one hash: what the rest adds on top).

    KALTO_BIN_DIR=$PWD/build/bin python3 bench/sync_bench.py [blocks=1000] [runs=1]

The mined chain is kept as sync_bench_<blocks>.dat in the current directory and reused by later runs (mining 1,000
regtest blocks takes minutes on a busy machine).

Prints one line per run and the best ratio; exits 1 when the best ratio is above the target 0.6 (two cores).
Not part of ctest.
"""
import json
import os
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "functional"))

import framework  # noqa: E402
from node_util import Node, copy_chain, make_fixture_chain  # noqa: E402

TARGET = 0.6


def pow_hash_seconds():
    """Seconds per proof-of-work hash, from crypto_bench (single thread, real time)."""
    bench = framework.bin_path("crypto_bench") if os.path.exists(
        os.path.join(framework.BIN_DIR, "crypto_bench")) else os.path.join(framework.BIN_DIR, "..", "bench",
                                                                           "crypto_bench")
    out = subprocess.run([bench, "--benchmark_filter=^BM_PowHash_LargePages/real_time$",
                          "--benchmark_format=json", "--benchmark_min_time=2"],
                         capture_output=True, text=True, check=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type", "iteration") == "iteration"]
    if not runs:
        raise SystemExit("crypto_bench reported no BM_PowHash_LargePages run")
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}[runs[0]["time_unit"]]
    return runs[0]["real_time"] * unit


def sync_seconds(folder, fixture, blocks):
    source = Node(os.path.join(folder, "source"), name="source")
    copy_chain(fixture, source)
    source.start()
    source.wait_for_log(r"node up at height %d\b" % blocks)
    target = Node(os.path.join(folder, "target"), peers=source.address, name="target")
    began = time.monotonic()
    target.start(wait_ready=False)
    framework.wait_until(lambda: target.height() >= blocks, timeout=3600, what="the sync", interval=0.01)
    took = time.monotonic() - began
    cpu = cpu_seconds(target.proc.pid)
    target.stop()
    source.stop()
    return took, cpu


def cpu_seconds(pid):
    """User and system CPU seconds the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def main():
    blocks = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    best = None
    try:
        with framework.scratch_dir("kalto-sync-bench-") as d:
            fixture = os.path.abspath(f"sync_bench_{blocks}.dat")
            if not os.path.exists(fixture):
                shutil.move(make_fixture_chain(os.path.join(d, "fixture.dat"), blocks), fixture)
            for run in range(runs):
                hash_before = pow_hash_seconds()
                took, cpu = sync_seconds(os.path.join(d, f"run{run}"), fixture, blocks)
                hash_after = pow_hash_seconds()
                per_hash = (hash_before + hash_after) / 2
                ratio = took / (blocks * per_hash)
                best = ratio if best is None else min(best, ratio)
                print(f"run {run}: {blocks} blocks synced in {took:.2f} s on {os.cpu_count()} cores; pow_hash "
                      f"{per_hash * 1e3:.2f} ms (before {hash_before * 1e3:.2f}, after {hash_after * 1e3:.2f}); "
                      f"sync / (blocks x pow_hash) = {ratio:.3f}; target node CPU {cpu:.2f} s = "
                      f"{cpu / (blocks * per_hash):.3f} x the hashes", flush=True)
    finally:
        framework.stop_all()
    print(f"best ratio {best:.3f} (target <= {TARGET})", flush=True)
    return 0 if best <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
