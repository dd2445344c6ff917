"""quorix-miner against a real node and against nothing: usage, thread count, mining real blocks and the reconnect
loop. Refused arguments are in test_miner_args.py."""
import os
import re

import framework
from framework import assert_eq, scenario
import node_util
import rpc_util

USAGE = "usage: quorix-miner <host:rpcport> <payout_address_hex> [threads]\n"
ADDR = "5a" * 32


def miner(args, folder, name="miner.log", **kwargs):
    return rpc_util.LoggedProcess(["quorix-miner"] + list(args), folder, name, **kwargs)


def test_usage():
    with framework.scratch_dir() as d:
        scenario("fewer than two arguments print the usage text and exit with status 1")
        for args in ([], ["127.0.0.1:1"]):
            proc = framework.run(["quorix-miner"] + args, d)
            assert_eq((proc.stdout, proc.returncode), (USAGE, 1), f"quorix-miner {args}")


def test_thread_count_and_unreachable_server():
    with framework.scratch_dir() as d:
        port = framework.free_port()  # nothing listens there
        first_cpu = min(os.sched_getaffinity(0))

        scenario("the default follows the processors the process may run on; an explicit count is taken as given")
        cases = [([], 1, {"preexec_fn": lambda: os.sched_setaffinity(0, {first_cpu})}),
                 ([], min(len(os.sched_getaffinity(0)), 1024), {}),
                 (["3"], 3, {})]
        for i, (extra, threads, kwargs) in enumerate(cases):
            m = miner([f"127.0.0.1:{port}", ADDR] + extra, d, f"miner{i}.log", **kwargs)
            out = m.wait_for_output("cannot reach pool/node, retrying...\n", count=2)
            assert out.startswith(f"Quorix miner: 127.0.0.1:{port}, {threads} threads, payout {ADDR}\n"), out
            m.stop()


def test_mining_for_a_node():
    with framework.scratch_dir() as d:
        node = node_util.Node(os.path.join(d, "node")).start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)

        scenario("the miner's blocks are accepted by the node and paid to the payout address")
        m = miner([f"127.0.0.1:{node.rpc_port}", ADDR, "2"], d)
        out = m.wait_for_output("block FOUND & accepted (OK 2) | blocks: 2\n")
        assert out.startswith(f"Quorix miner: 127.0.0.1:{node.rpc_port}, 2 threads, payout {ADDR}\n"), out
        assert "block FOUND & accepted (OK 1) | blocks: 1\n" in out, out
        node.wait_for_log(r"RPC submit accepted, tip now 2$")
        utxos = node.rpc("getutxos " + ADDR).split(" ")
        assert int(utxos[2]) >= 2, utxos
        for entry in utxos[3:]:
            assert re.fullmatch(r"[0-9a-f]{64}:0:5000000000:\d+:1", entry), entry

        scenario("losing the node: disconnect, retries, and mining again once it is back")
        node.stop()
        m.wait_for_output("disconnected, reconnecting...\n")
        m.wait_for_output("cannot reach pool/node, retrying...\n")
        mined = node.height()
        node.start()
        node.wait_for_height(mined + 1)
        node.wait_for_log(r"RPC submit accepted, tip now %d$" % (mined + 1))


if __name__ == "__main__":
    framework.main([test_usage, test_thread_count_and_unreachable_server, test_mining_for_a_node])
