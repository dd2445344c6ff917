"""SIGTERM stops a node in order: a node that mines while it syncs from a peer exits with status 0 within 3
seconds, logs one line for the stop ("stopped at height N") as its last, and its chain.dat and mempool.dat load on
the next start to the state it stopped in, with every payment it accepted just before the signal. (A second signal
during the stop ends the process at once: tests/unit/node/stop_test.cpp.)"""
import os
import re
import shutil
import signal
import subprocess
import time

import framework
from framework import assert_eq, scenario
import node_util
import rpc_util

SEED = bytes(range(50, 82))
COINBASE_BLOCKS = 14
PIECES = 20
AMOUNTS = ("1", "1.5", "2", "2.5")
SOURCE_LEAD = 3  # blocks the peer mines before the node starts, so the node begins with a sync
STOP_SECONDS = 3
STOP_LINE = r"stopped at height (\d+)"


def q(node, text):
    return rpc_util.parse_json(node.rpc(text))


def sigterm(node):
    """SIGTERM to the node alone; its exit status, failing when it takes longer than STOP_SECONDS."""
    sent = time.monotonic()
    os.kill(node.proc.pid, signal.SIGTERM)
    try:
        node.proc.wait(timeout=STOP_SECONDS)
    except subprocess.TimeoutExpired:
        raise AssertionError(f"{node.name} still runs {STOP_SECONDS}s after SIGTERM; log:\n{node.log()[-3000:]}")
    print(f"{node.name} stopped in {time.monotonic() - sent:.2f}s", flush=True)
    status = node.proc.returncode
    framework.stop_process(node.proc)  # unregisters it
    return status


def expect_one_stop_line(node, what):
    """The height of the run's one stop line, which must be its last."""
    lines = node.log().splitlines()
    stops = [line for line in lines if re.search(STOP_LINE, line)]
    assert_eq(len(stops), 1, f"{what}: stop lines ({lines[-5:]})")
    assert_eq(lines[-1], stops[0], f"{what}: last line")
    return int(re.search(STOP_LINE + "$", stops[0]).group(1))


def test_sigterm_stops_a_mining_syncing_node():
    with framework.scratch_dir() as d:
        _, _, payments, _ = node_util.fanout_fixture(d, SEED, COINBASE_BLOCKS, PIECES, AMOUNTS, 1)
        node_util.write_plain_wallet(d, "miner")
        source = node_util.Node(os.path.join(d, "source"), wallet="m", threads=1, name="source")
        shutil.copyfile(os.path.join(d, "chain.dat"), source.path("chain.dat"))
        node_util.write_plain_wallet(source.folder, "m")

        scenario("the peer mines ahead; the node starts behind it, syncs in small batches and mines itself")
        source.start()
        start_height = source.height()
        source.wait_for_height(start_height + SOURCE_LEAD, timeout=300)
        node = node_util.Node(d, peers=source.address, wallet="miner", threads=1, name="node",
                              env={"QUORIX_SYNC_BATCH": "1"})
        node.start()
        node.wait_for_log(r"accepted block, tip now", timeout=300, what="a block from the peer")
        node.wait_for_log(r"MINED block", timeout=300, what="a block of its own")

        scenario("payments accepted just before the signal")
        accepted = []
        for raw in payments[1:]:
            txid = node_util.hash_hex(node_util.txid(raw))
            assert_eq(node.rpc("sendtx " + raw.hex()), "OK " + txid, "sendtx")
            accepted.append(txid)
        before = q(node, "chaininfo")["height"]

        scenario("SIGTERM: status 0 within 3 seconds, one stop line, last")
        assert_eq(sigterm(node), 0, "exit status")
        stopped_at = expect_one_stop_line(node, "node")
        if stopped_at < before:
            raise AssertionError(f"stopped at height {stopped_at}, below the {before} it answered before")
        assert_eq(sigterm(source), 0, "the peer's exit status")
        expect_one_stop_line(source, "peer")
        file_tip = node.tip()
        file_pool = [node_util.hash_hex(node_util.txid(tx)) for tx in node.mempool()]

        scenario("the files load to the state the node stopped in, every accepted payment included")
        node = node_util.Node(d, port=node.port, name="node again")
        node.start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        node.wait_for_log(r"node up at height %d\b" % stopped_at, timeout=5)
        info = q(node, "chaininfo")
        assert_eq((info["height"], info["tip"]), (stopped_at, file_tip), "height and tip after the restart")
        pool = [tx["txid"] for tx in q(node, "getmempool")["txs"]]
        assert_eq(pool, file_pool, "pool after the restart")
        for txid in accepted:
            if txid not in pool and node.rpc("gettx " + txid) == '{"error":"tx not found"}':
                raise AssertionError(f"payment {txid} accepted before the stop is lost")
        leftovers = [name for name in os.listdir(d) if ".corrupt" in name or name.endswith(".tmp")]
        assert_eq(leftovers, [], "files moved aside or half written")
        assert_eq(sigterm(node), 0, "exit status of the idle node")
        assert_eq(expect_one_stop_line(node, "idle node"), stopped_at, "height of the idle node's stop")


if __name__ == "__main__":
    framework.main([test_sigterm_stops_a_mining_syncing_node])
