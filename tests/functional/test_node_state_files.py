"""The state files beside chain.dat (undo.dat, utxo.dat, chainindex.dat): the node writes them, a restart takes its
coins, undo records and explorer index from them, and whatever state they are in (current, behind chain.dat after a
SIGKILL, damaged, missing) every reply, the wallet's figures, chain.dat and the log read exactly as when the chain
is replayed. A SIGTERM stops the node with status 0, after the snapshots of the tip are written."""
import os
import re
import shutil
import signal

import framework
from framework import assert_eq, scenario
import node_util
import rpc_util
import wallet_util

SEED = bytes(range(7, 39))
COINBASE_BLOCKS = 14
PIECES = 40
CAROL = "c0" * 32
STATE_FILES = ("undo.dat", "utxo.dat", "chainindex.dat")


def replies(node, alice, bob):
    """Every answer a client can get about the chain and its coins; chaininfo without its uptime."""
    out = {}
    info = rpc_util.parse_json(node.rpc("chaininfo"))
    info.pop("uptime")
    out["chaininfo"] = info
    tip = info["height"]
    for text in ["info", "recentblocks 50", "getmempool", "getblock 0", f"getblock {tip}", f"getblock {tip // 2}",
                 f"getblock {info['tip']}", f"getaddrtxs {alice}", f"getaddrtxs {bob}", f"getaddrtxs {CAROL}",
                 f"getutxos {alice}", f"getutxos {bob}", f"getutxos {CAROL}"]:
        out[text] = node.rpc(text)
    for block in rpc_util.parse_json(out["recentblocks 50"])["blocks"]:
        for tx in rpc_util.parse_json(node.rpc(f"getblock {block['hash']}"))["txs"]:
            out["gettx " + tx["txid"]] = node.rpc("gettx " + tx["txid"])
    return out


def startup_lines(node):
    """The lines of the current run up to the listener's and the RPC server's, without times and port numbers, in
    order (the two servers' threads may log in either order)."""
    lines = []
    for line in node.log().splitlines():
        line = re.sub(r"^\[\d\d:\d\d:\d\d\] ", "", line)
        lines.append(re.sub(r"\b%d\b|\b%d\b" % (node.port, node.rpc_port), "PORT", line))
        if len(lines) == 4:
            break
    return sorted(lines)


def mtimes(node):
    return {name: os.stat(node.path(name)).st_mtime_ns for name in STATE_FILES}


def replayed_twin(d, node, name):
    """A second node on a copy of node's chain.dat and mempool.dat without any state file: the answers a replay
    gives."""
    twin = node_util.Node(os.path.join(d, name))
    for f in ("chain.dat", "mempool.dat"):
        shutil.copyfile(node.path(f), twin.path(f))
    return twin


def expect_same_as_replay(d, node, alice, bob, what):
    """node's answers and start-up lines against those of a node replaying the same chain.dat; stops node."""
    mine = replies(node, alice, bob)
    mine_lines = startup_lines(node)
    node.stop()
    twin = replayed_twin(d, node, "twin")
    twin.start()
    rpc_util.wait_for_rpc(twin.rpc_port, twin.proc)
    theirs = replies(twin, alice, bob)
    theirs_lines = startup_lines(twin)
    twin.stop()
    shutil.rmtree(twin.folder)
    for key in theirs:
        assert_eq(mine[key], theirs[key], f"{what}: {key}")
    assert_eq(mine_lines, theirs_lines, f"{what}: start-up log lines")


def test_state_files():
    with framework.scratch_dir() as d:
        alice, bob, _, _ = node_util.fanout_fixture(d, SEED, COINBASE_BLOCKS, PIECES, ("1.5", "2"), 2)
        node = node_util.Node(d)

        scenario("the first start replays chain.dat and writes the state files")
        node.start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        for name in STATE_FILES:
            if not os.path.exists(node.path(name)):
                raise AssertionError(f"{name} was not written at start-up")
        reply, _, _ = rpc_util.mine_via_rpc(node.rpc_port, CAROL)
        assert_eq(reply, f"OK {COINBASE_BLOCKS + 3}", "submit")
        before = replies(node, alice, bob)

        scenario("SIGTERM: the snapshots of the tip are written, then the node exits with status 0")
        assert_eq(node.stop(), 0, "exit status")
        written = mtimes(node)
        chain_bytes = open(node.path("chain.dat"), "rb").read()

        scenario("a restart takes everything from the state files: the same answers and log, nothing rewritten")
        node.start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        assert_eq(replies(node, alice, bob), before, "answers after the restart")
        assert_eq(mtimes(node)["utxo.dat"], written["utxo.dat"], "utxo.dat rewritten")
        assert_eq(mtimes(node)["chainindex.dat"], written["chainindex.dat"], "chainindex.dat rewritten")
        assert_eq(open(node.path("chain.dat"), "rb").read(), chain_bytes, "chain.dat")
        expect_same_as_replay(d, node, alice, bob, "after the restart")
        node.start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)

        scenario("SIGKILL after two more blocks: the next start replays only what the snapshots lack")
        for _ in range(2):
            rpc_util.mine_via_rpc(node.rpc_port, CAROL)
        os.killpg(node.proc.pid, signal.SIGKILL)
        node.proc.wait()
        node.start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        expect_same_as_replay(d, node, alice, bob, "after SIGKILL")

        scenario("damaged and missing state files are replayed over and written anew")
        damage = [
            ("utxo.dat", lambda p: flip(p, os.path.getsize(p) // 2)),
            ("chainindex.dat", os.remove),
            ("undo.dat", lambda p: os.truncate(p, os.path.getsize(p) // 2)),
        ]
        for name, spoil in damage:
            spoil(node.path(name))
        node.start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        expect_same_as_replay(d, node, alice, bob, "after damage")
        for name in STATE_FILES:
            if not os.path.exists(node.path(name)):
                raise AssertionError(f"{name} was not written again")

        scenario("the wallet's offline commands read the same through the state files as without them")
        bare = os.path.join(d, "bare")
        os.makedirs(bare)
        for f in ("chain.dat", "mempool.dat", "alice.wallet", "bob.wallet"):
            shutil.copyfile(node.path(f), os.path.join(bare, f))
        for args in (["info"], ["balance", "alice"], ["balance", "bob"], ["estimatefee", "alice", "3"]):
            with_state = wallet_util.wallet(args, d, passphrase="")
            without = wallet_util.wallet(args, bare, passphrase="")
            wallet_util.expect_status(with_state, 0, " ".join(args))
            assert_eq(with_state.stdout, without.stdout, " ".join(args))


def flip(path, offset):
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 0x20]))


if __name__ == "__main__":
    framework.main([test_state_files])
