"""Two groups of four nodes on branches that part at the genesis block: the lighter one (27 blocks, the last one
confirming a payment) on ports that sort first, the heavier one (32 blocks) after them. A bridge node on the lighter
branch that knows every node meets both groups; every node ends on the heavier branch, although the fork lies deeper
than one orphan request reaches, and the payment that only the lighter branch confirmed is back in every pool."""
import os
import subprocess

import framework
from framework import scenario
from node_util import Node, chain_tip, copy_chain, read_mempool_file, write_plain_wallet
from rpc_util import mine_via_rpc

PAYEE = "22" * 32
GROUP = 4
LIGHT_BLOCKS = 26  # the payment's block makes it 27: deeper than the 25 blocks of a first orphan request
HEAVY_BLOCKS = 32


def port_pairs(n):
    """n distinct free port pairs, ordered by the address text (the order of an address book)."""
    ports = set()
    while len(ports) < n:
        ports.add(framework.free_port(pair=True))
    return sorted(ports, key=lambda p: f"127.0.0.1:{p}")


def chaingen(path, blocks, spacing, owner):
    """quorix-chaingen started in the background; wait() it for the file."""
    return framework.spawn(["quorix-chaingen", path, str(blocks), str(spacing), owner], cwd=os.path.dirname(path),
                           stdout=subprocess.DEVNULL)


def test_bridge_heals_a_deep_split():
    with framework.scratch_dir() as d:
        first = Node(os.path.join(d, "light0"), name="L0")
        write_plain_wallet(first.folder, "w")
        owner = framework.run(["kalto-wallet", "address", "w"], cwd=first.folder, check=True).stdout.strip()

        scenario("two branches from genesis, both paying one wallet (so their coinbases are the same transactions)")
        # Different spacings give different blocks from height 1; both keep the difficulty at its floor.
        light_path, heavy_path = os.path.join(d, "light.dat"), os.path.join(d, "heavy.dat")
        gens = [chaingen(light_path, LIGHT_BLOCKS, 60, owner), chaingen(heavy_path, HEAVY_BLOCKS, 61, owner)]
        for g in gens:
            if g.wait(timeout=900) != 0:
                raise AssertionError("quorix-chaingen failed")

        ports = port_pairs(2 * GROUP + 1)
        first.port, first.rpc_port = ports[0], ports[0] + 1
        light = [first] + [Node(os.path.join(d, f"light{i}"), port=ports[i], name=f"L{i}") for i in range(1, GROUP)]
        heavy = [Node(os.path.join(d, f"heavy{i}"), port=ports[GROUP + i], name=f"H{i}") for i in range(GROUP)]
        bridge = Node(os.path.join(d, "bridge"), port=ports[-1], name="bridge")

        scenario("the lighter branch confirms a payment in its 27th block")
        copy_chain(light_path, first)
        framework.run(["kalto-wallet", "send", "w", PAYEE, "1"], cwd=first.folder, check=True)
        (payment,) = read_mempool_file(first.path("mempool.dat"))
        with first:
            reply, _, _ = mine_via_rpc(first.rpc_port, owner)
            if not reply.startswith("OK"):
                raise AssertionError(f"submit replied {reply!r}")
            framework.wait_until(lambda: first.height() == LIGHT_BLOCKS + 1 and first.mempool() == [], 30,
                                 "the payment's block in L0's files")
        for n in light[1:] + [bridge]:
            copy_chain(first.path("chain.dat"), n)
        for n in heavy:
            copy_chain(heavy_path, n)
        heavy_tip = chain_tip(heavy_path)

        scenario("each group meets only its own members")
        for group in (light, heavy):
            for n in group:
                n.peers = ",".join(m.address for m in group if m is not n)
                n.start()
        bridge.peers = ",".join(n.address for n in light + heavy)
        bridge.start()

        scenario("the bridge joins both groups: every node takes the heavier branch")
        everyone = light + heavy + [bridge]
        framework.wait_until(lambda: [n.name for n in everyone if n.tip() != heavy_tip] == [], 90,
                             "every node on the heavier branch (names of those still elsewhere)")

        scenario("the payment that left the active chain is back in every pool")
        for n in light + [bridge]:
            n.wait_for_log(r"returned 1 transaction\(s\) of disconnected blocks to the mempool$", timeout=30)
        framework.wait_until(lambda: [n.name for n in light + [bridge] if n.mempool() != [payment]] == [], 60,
                             "the payment in the mempool.dat of every node that took it off its chain")
        for n in everyone:
            if n.lines(r"misbehaving|banned"):
                raise AssertionError(f"{n.name} scored a peer:\n{n.log()}")


if __name__ == "__main__":
    framework.main([test_bridge_heals_a_deep_split])
