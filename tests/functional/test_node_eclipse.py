"""An attempt to isolate a node: twenty hostile inbound connections (from twenty loopback addresses) that fill its
address book with 2,000 addresses nobody answers on, while its rotation runs every few seconds (a test-only knob).
The node keeps dialling whatever its inbound count, a rotation closes a peer only once its replacement has
completed its handshake, and a failed dial is followed by another: through ten rotations it keeps at least two
honest outbound peers (in fact all of them), and its book stays bounded."""
import os
import time

import framework
from framework import assert_eq, scenario
from node_util import MSG_ADDR, MSG_GETADDR, MSG_VERSION, Node, RawPeer, addr_payload, version_payload

HONEST = 10
ATTACKERS = 20
JUNK_EACH = 100
ROTATIONS = 10
ROTATION_SECONDS = 4


def socket_inodes(pid):
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def outbound_to(node, ports):
    """How many of the node's established TCP connections lead to one of ports (connections it dialled)."""
    mine = socket_inodes(node.proc.pid)
    count = 0
    with open(f"/proc/{node.proc.pid}/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            remote_port = int(fields[2].split(":")[1], 16)
            if fields[3] == "01" and fields[9] in mine and remote_port in ports:
                count += 1
    return count


def attacker(node, i):
    """A hostile inbound peer from its own loopback address that hands over 100 addresses nobody answers on."""
    host = f"127.0.0.{10 + i}"
    p = RawPeer(node.port, source=host)
    greeting = p.greeting()
    p.send(MSG_VERSION, version_payload(greeting.genesis))
    p.recv_type(MSG_GETADDR)
    junk = [(f"127.{100 + i}.{j // 200}.{1 + j % 200}", 9) for j in range(JUNK_EACH)]
    p.send(MSG_ADDR, addr_payload(junk))
    return p


def test_rotation_under_attack_keeps_honest_peers():
    with framework.scratch_dir() as d:
        honest = [Node(os.path.join(d, f"honest{i}"), name=f"H{i}").start() for i in range(HONEST)]
        honest_ports = {n.port for n in honest}
        target = Node(os.path.join(d, "target"), peers=",".join(n.address for n in honest), name="target",
                      env={"QUORIX_TEST_ROTATION_SECONDS": str(ROTATION_SECONDS)}).start()

        scenario("the node dials its eight outbound peers")
        framework.wait_until(lambda: outbound_to(target, honest_ports) >= 8, 90, "eight honest outbound peers")

        scenario("twenty hostile inbound connections teach 2,000 addresses that nobody answers on")
        mark = target.mark()
        hostile = [attacker(target, i) for i in range(ATTACKERS)]
        try:
            target.wait_for_log(r"learned %d new peer address\(es\)$" % JUNK_EACH, after=mark, count=ATTACKERS)

            scenario("ten rotations: never fewer than two honest outbound peers")
            lowest = HONEST
            deadline = time.monotonic() + 240
            while len(target.lines(r"rotating outbound peer", after=mark)) < ROTATIONS:
                lowest = min(lowest, outbound_to(target, honest_ports))
                if lowest < 2:
                    raise AssertionError(f"down to {lowest} honest outbound peers:\n{target.log()[-3000:]}")
                if time.monotonic() > deadline:
                    raise AssertionError(f"fewer than {ROTATIONS} rotations:\n{target.log()[-3000:]}")
                time.sleep(0.2)
            attempts = target.lines(r"rotating outbound peer", after=mark)
            replaced = target.lines(r"replaced outbound peer", after=mark)
            print(f"{len(attempts)} rotations, {len(replaced)} completed; fewest honest outbound peers: {lowest}",
                  flush=True)
            assert lowest >= 2, lowest

            scenario("the address book stayed bounded and kept the honest addresses")
            framework.wait_until(lambda: len(target.peers_file()) > 0, 15, "peers.dat")
            book = set(target.peers_file())
            assert len(book) <= 2000, len(book)
            missing = {n.address for n in honest} - book
            assert_eq(missing, set(), "honest addresses missing from peers.dat")
        finally:
            for p in hostile:
                p.close()


if __name__ == "__main__":
    framework.main([test_rotation_under_attack_keeps_honest_peers])
