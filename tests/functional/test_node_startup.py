"""quorixd start-up: the usage line, the folder lock, an unreadable chain.dat kept aside, a taken port, a wallet
that does not unlock."""
import os
import socket

import framework
from framework import assert_eq, scenario
from node_util import Node

USAGE = "usage: quorixd <listen_port> [peer_host:port,...|-] [mine_wallet] [threads]\n"


def test_usage_without_arguments():
    with framework.scratch_dir() as d:
        proc = framework.run(["quorixd"], cwd=d)
        assert_eq(proc.stdout, USAGE, "usage text")
        assert_eq(proc.returncode, 1, "exit status")
        assert_eq(os.listdir(d), [], "files written without arguments")


def test_second_node_in_the_same_folder_is_refused():
    with framework.scratch_dir() as d:
        first = Node(d, name="first").start()
        first.wait_for_log(r"node up at height 0, genesis [0-9a-f]{16}$")
        chain_before = open(first.path("chain.dat"), "rb").read()

        scenario("a second node in the folder exits with status 1 and says why")
        second = Node(d, name="second")
        second.log_path = os.path.join(d, "second.log")
        second.start(wait_ready=False)
        assert_eq(second.wait_exit(), 1, "second node's exit status")
        second.wait_for_log(r"another node is running in this folder \(node\.lock is held\)$")
        if "node up" in second.log() or "listening" in second.log():
            raise AssertionError(f"refused node went on starting:\n{second.log()}")
        assert_eq(open(first.path("chain.dat"), "rb").read(), chain_before, "chain.dat after the refusal")
        assert first.running(), "the first node must keep running"

        scenario("once the first node is gone the folder can be used again")
        first.stop()
        third = Node(d, name="third").start()
        third.wait_for_log(r"node up at height 0")


def test_unreadable_chain_file_is_kept_aside():
    with framework.scratch_dir() as d:
        junk = b"this is not a chain file"
        for name in ("chain.dat.corrupt",):  # an earlier copy must not be overwritten either
            with open(os.path.join(d, name), "wb") as f:
                f.write(b"older copy")
        with open(os.path.join(d, "chain.dat"), "wb") as f:
            f.write(junk)
        node = Node(d).start()
        node.wait_for_log(r"chain\.dat is unreadable, kept as chain\.dat\.corrupt\.1; starting a fresh chain$")
        node.wait_for_log(r"node up at height 0")
        assert_eq(open(node.path("chain.dat.corrupt.1"), "rb").read(), junk, "kept copy")
        assert_eq(open(node.path("chain.dat.corrupt"), "rb").read(), b"older copy", "earlier copy")
        assert_eq(node.height(), 0, "fresh chain height")
        node.stop()

        scenario("a missing chain.dat is simply created, with nothing kept aside")
        with framework.scratch_dir() as d2:
            fresh = Node(d2).start()
            fresh.wait_for_log(r"node up at height 0")
            assert_eq(fresh.height(), 0, "created chain height")
            if any(n.startswith("chain.dat.corrupt") for n in os.listdir(d2)) or "unreadable" in fresh.log():
                raise AssertionError("a missing chain.dat was treated as unreadable")


def test_taken_port_ends_the_node_with_status_one():
    with framework.scratch_dir() as d, socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        node = Node(d, port=port)
        node.start(wait_ready=False)
        assert_eq(node.wait_exit(), 1, "exit status")
        node.wait_for_log(r"FATAL: cannot listen on port %d$" % port)


def test_wallet_that_does_not_unlock_means_no_mining():
    with framework.scratch_dir() as d:
        with open(os.path.join(d, "bad.wallet"), "wb") as f:
            f.write(b"QXWE" + bytes(125))  # encrypted form that no passphrase opens
        node = Node(d, wallet="bad", threads=1).start()
        node.wait_for_log(r"cannot unlock wallet 'bad' \(wrong passphrase\?\) -> not mining$")
        node.wait_for_log(r"node up at height 0")
        if "mining to address" in node.log():
            raise AssertionError("mining started with a wallet that did not unlock")


if __name__ == "__main__":
    framework.main([
        test_usage_without_arguments,
        test_second_node_in_the_same_folder_is_refused,
        test_unreadable_chain_file_is_kept_aside,
        test_taken_port_ends_the_node_with_status_one,
        test_wallet_that_does_not_unlock_means_no_mining,
    ])
