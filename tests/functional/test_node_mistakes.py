"""quorixd and the mistakes of its user: a malformed command line, a taken port, a folder the node cannot use, a
wallet that is not there, a chain of the other network, a file that cannot be written. Each is told plainly, with a
status that says whether the node runs."""
import os
import re
import socket

import framework
from framework import assert_eq, scenario
from node_util import MSG_VERSION, Node, RawPeer, chain_height, version_payload, write_plain_wallet

USAGE = "usage: quorixd <listen_port> [peer_host:port,...|-] [mine_wallet] [threads]\n"


def project_version():
    with open(os.path.join(framework.SOURCE_DIR, "CMakeLists.txt")) as f:
        return re.search(r"project\(\w+ VERSION ([0-9.]+)", f.read()).group(1)


def run_node_once(folder, args, timeout=60):
    """quorixd run to its end in folder (no log file: output is captured)."""
    return framework.run(["quorixd"] + args, cwd=folder, timeout=timeout)


def test_malformed_command_lines_print_the_usage_and_create_nothing():
    cases = [
        # listen port: a decimal number from 1 to 65534 (the RPC port is one above)
        ["abc"], ["0"], ["65535"], ["-1"], ["12x"], [""], [" 9333"], ["99999999999"],
        # threads: a decimal number from 1 to 1024
        ["9333", "-", "w", "0"], ["9333", "-", "w", "1025"], ["9333", "-", "w", "-3"], ["9333", "-", "w", "two"],
        # peers: host:port, the host non-empty, the port from 1 to 65535
        ["9333", "nocolon"], ["9333", ":9333"], ["9333", "127.0.0.1:0"], ["9333", "127.0.0.1:65536"],
        ["9333", "127.0.0.1:1,b"],
    ]
    with framework.scratch_dir() as d:
        write_plain_wallet(d, "w")
        for args in cases:
            proc = run_node_once(d, args)
            assert_eq((proc.returncode, proc.stdout, proc.stderr), (1, USAGE, ""), f"quorixd {args}")
            assert_eq(sorted(os.listdir(d)), ["w.wallet"], f"files after quorixd {args}")


def test_help_and_version():
    cases = [
        (["--help"], USAGE),
        (["-h"], USAGE),
        (["--version"], f"quorixd {project_version()}\n"),
    ]
    with framework.scratch_dir() as d:
        for args, out in cases:
            proc = run_node_once(d, args)
            assert_eq((proc.returncode, proc.stdout, proc.stderr), (0, out, ""), f"quorixd {args}")
            assert_eq(os.listdir(d), [], f"files after quorixd {args}")


def test_taken_port_stops_start_up_before_the_chain_file():
    with framework.scratch_dir() as d, socket.socket() as holder:
        holder.bind(("0.0.0.0", 0))
        holder.listen(1)
        port = holder.getsockname()[1]
        junk = b"not a chain"
        with open(os.path.join(d, "chain.dat"), "wb") as f:
            f.write(junk)
        proc = run_node_once(d, [str(port)])
        assert_eq(proc.returncode, 1, "exit status")
        last = proc.stdout.splitlines()[-1] if proc.stdout else ""
        if not last.endswith(f"] FATAL: cannot listen on port {port}") or "node up" in proc.stdout:
            raise AssertionError(f"expected to end at the FATAL line:\n{proc.stdout}")
        assert_eq(open(os.path.join(d, "chain.dat"), "rb").read(), junk, "chain.dat of a node that did not start")
        assert_eq(sorted(os.listdir(d)), ["chain.dat", "node.lock"], "files of a node that did not start")


def test_folder_lock_that_cannot_be_created():
    def lock_is_a_folder(d):
        os.mkdir(os.path.join(d, "node.lock"))
        return "Is a directory"

    def read_only_folder(d):
        os.chmod(d, 0o555)
        return "Permission denied"

    cases = [(lock_is_a_folder, True), (read_only_folder, os.geteuid() != 0)]  # root writes anyway
    for spoil, applies in cases:
        if not applies:
            scenario(f"{spoil.__name__}: skipped (running as root)")
            continue
        scenario(spoil.__name__)
        with framework.scratch_dir() as d:
            try:
                reason = spoil(d)
                proc = run_node_once(d, [str(framework.free_port(pair=True))])
            finally:
                os.chmod(d, 0o755)
            assert_eq(proc.returncode, 1, "exit status")
            if not proc.stdout.endswith(f"] cannot create node.lock: {reason}\n") or "held" in proc.stdout:
                raise AssertionError(f"expected the reason {reason!r}:\n{proc.stdout}")


def test_missing_mining_wallet():
    with framework.scratch_dir() as d:
        node = Node(d, wallet="nosuch").start()
        node.wait_for_log(r"\] wallet 'nosuch' does not exist -> not mining$")
        node.wait_for_log(r"node up at height 0")
        if "cannot unlock" in node.log() or "mining to address" in node.log():
            raise AssertionError(f"a missing wallet was reported otherwise:\n{node.log()}")


def test_chain_file_of_the_other_network():
    with framework.scratch_dir() as d:
        mainnet_chain = os.path.join(d, "mainnet.dat")
        framework.run(["quorix-chaingen", mainnet_chain, "0", "60", "00" * 32], cwd=d,
                      env={"QUORIX_NET": "mainnet"}, check=True)
        cases = [
            (open(mainnet_chain, "rb").read(), "chain.dat is a mainnet chain: set QUORIX_NET to match"),
            (b"not a chain at all", None),
        ]
        for content, hint in cases:
            scenario(f"chain.dat of {len(content)} bytes, hint {hint!r}")
            with framework.scratch_dir() as nd:
                with open(os.path.join(nd, "chain.dat"), "wb") as f:
                    f.write(content)
                node = Node(nd).start()
                node.wait_for_log(r"node up at height 0")
                lines = [line.split("] ", 1)[1] for line in node.log().splitlines()]
                unreadable = lines.index("chain.dat is unreadable, kept as chain.dat.corrupt; starting a fresh chain")
                following = lines[unreadable + 1]
                if hint is not None:
                    assert_eq(following, hint, "line after the unreadable line")
                elif "QUORIX_NET" in node.log():
                    raise AssertionError(f"a hint for a file of no network:\n{node.log()}")
                assert_eq(open(node.path("chain.dat.corrupt"), "rb").read(), content, "kept copy")
                node.stop()


def replace_by_folder(path):
    """Swaps a file the node keeps rewriting for a folder of the same name (the node may write it meanwhile)."""
    def swap():
        try:
            os.remove(path)
        except FileNotFoundError:
            pass
        try:
            os.mkdir(path)
        except FileExistsError:
            return os.path.isdir(path)
        return True
    framework.wait_until(swap, 30, f"{path} to become a folder")


def test_failed_saves_are_told_once_and_their_end_too():
    with framework.scratch_dir() as d:
        write_plain_wallet(d, "m")
        for name in ("mempool.dat", "peers.dat"):
            os.mkdir(os.path.join(d, name))
        node = Node(d, wallet="m", threads=1).start()
        node.wait_for_height(1)

        scenario("chain.dat, mempool.dat and peers.dat fail: one line each, however many writes")
        replace_by_folder(node.path("chain.dat"))
        mark = node.mark()
        node.wait_for_log(r"\] MINED block ", count=3, after=mark, timeout=180)
        ports = [framework.free_port() for _ in range(2)]
        for port in ports:
            with RawPeer(node.port) as peer:
                greeting = peer.greeting()
                peer.send(MSG_VERSION, version_payload(greeting.genesis, listen_port=port))
                node.wait_for_log(r"\] peer 127\.0\.0\.1:%d at height" % port)
        for name, reason in (("chain.dat", "Is a directory"), ("mempool.dat", "Is a directory"),
                             ("peers.dat", "Is a directory")):
            node.wait_for_log(r"\] cannot write %s: %s$" % (re.escape(name), reason))
            assert_eq(len(node.lines(r"\] cannot write %s:" % re.escape(name))), 1, f"failure lines for {name}")
        assert node.running(), "the node must keep running"

        scenario("once the folders are gone the files are written again, and that is said once")
        for name in ("chain.dat", "mempool.dat", "peers.dat"):
            os.rmdir(node.path(name))
        mark = node.mark()
        node.wait_for_log(r"\] MINED block ", count=2, after=mark, timeout=180)
        with RawPeer(node.port) as peer:
            peer.send(MSG_VERSION, version_payload(peer.greeting().genesis, listen_port=framework.free_port()))
            node.wait_for_log(r"\] peers\.dat written again$")
        for name in ("chain.dat", "mempool.dat", "peers.dat"):
            assert_eq(len(node.lines(r"\] %s written again$" % re.escape(name))), 1, f"'written again' for {name}")
        mined = int(node.lines(r"\] MINED block ")[-1].split("MINED block ")[1].split()[0])
        framework.wait_until(lambda: chain_height(node.path("chain.dat")) >= mined, 30, "the whole chain on disk")
        if not any(f"127.0.0.1:{ports[0]}" == a for a in node.peers_file()):
            raise AssertionError(f"peers.dat lacks what was learned while it failed: {node.peers_file()}")


if __name__ == "__main__":
    framework.main([
        test_malformed_command_lines_print_the_usage_and_create_nothing,
        test_help_and_version,
        test_taken_port_stops_start_up_before_the_chain_file,
        test_folder_lock_that_cannot_be_created,
        test_missing_mining_wallet,
        test_chain_file_of_the_other_network,
        test_failed_saves_are_told_once_and_their_end_too,
    ])
