"""A local program uses up the node's descriptors: the peer and RPC listeners fail to accept (EMFILE), log it once,
and accept again as soon as descriptors are free; meanwhile the node keeps serving the connections it has. The
node's descriptor limit is lowered from outside (prlimit), so the test does not need thousands of connections."""
import os
import resource
import socket
import time

import framework
from framework import assert_eq, scenario
import node_util
from node_util import MSG_VERSION, RawPeer
import rpc_util
from rpc_util import RpcClient

FD_LIMIT = 40


def open_fds(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def fill(port, limit):
    """Connections to port until one is not accepted within a moment (the node is out of descriptors, so the
    kernel's queue fills up); returns those opened."""
    conns = []
    for _ in range(limit):
        try:
            c = RpcClient(port, timeout=3)
        except OSError:
            break
        conns.append(c)
    return conns


def test_listeners_outlive_descriptor_exhaustion():
    with framework.scratch_dir() as d:
        node = node_util.Node(d).start()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc)
        keeper = RpcClient(node.rpc_port)  # opened before the limit: must keep being served throughout
        assert_eq(keeper.call("info"), "OK 0 1.000")
        base = open_fds(node.proc.pid)
        resource.prlimit(node.proc.pid, resource.RLIMIT_NOFILE, (FD_LIMIT, FD_LIMIT))

        scenario("RPC connections until the node has no descriptor left: the RPC listener says so once")
        crowd = fill(node.rpc_port, 200)
        try:
            node.wait_for_log(r"RPC listener: cannot accept \(Too many open files\), retrying$", timeout=30)
            with socket.create_connection(("127.0.0.1", node.port), timeout=5):
                node.wait_for_log(r"peer listener: cannot accept \(Too many open files\), retrying$", timeout=30)
            time.sleep(0.5)
            logged = node.lines("accept")
            time.sleep(1)  # ten more failed accepts per listener, none of them logged
            assert_eq(node.lines("accept"), logged, "lines about accepting")
            for who in ("RPC listener", "peer listener"):
                states = [line.split(": ", 1)[1] for line in logged if who in line]
                if any(a == b for a, b in zip(states, states[1:])):
                    raise AssertionError(f"{who} logged one spell twice: {logged}")
            assert_eq(keeper.call("info"), "OK 0 1.000", "a connection made before is still served")
            print(f"node descriptors: {base} before, limit {FD_LIMIT}; {len(crowd)} connections opened", flush=True)
        finally:
            for c in crowd:
                c.close()

        scenario("descriptors freed: both listeners accept again at once")
        start = time.monotonic()
        rpc_util.wait_for_rpc(node.rpc_port, node.proc, timeout=10)
        rpc_recovery = time.monotonic() - start
        with RawPeer(node.port, timeout=10) as p:
            assert_eq(p.recv_type(MSG_VERSION)[0], MSG_VERSION, "the node's greeting")
        peer_recovery = time.monotonic() - start
        print(f"recovery: RPC answered {rpc_recovery * 1000:.0f} ms, peer greeted {peer_recovery * 1000:.0f} ms "
              f"after the crowd closed", flush=True)
        node.wait_for_log(r"RPC listener: accepting again$", timeout=10)
        node.wait_for_log(r"peer listener: accepting again$", timeout=10)
        assert rpc_recovery < 5 and peer_recovery < 5, (rpc_recovery, peer_recovery)
        assert node.running(), "the node ended"
        keeper.close()


if __name__ == "__main__":
    framework.main([test_listeners_outlive_descriptor_exhaustion])
