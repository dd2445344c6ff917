"""Two groups of four nodes on branches that part at the genesis block: the lighter one (27 blocks, the last one
confirming a payment) on ports that sort first, the heavier one (32 blocks) after them. A bridge node on the lighter
branch meets the lighter group and one node of the heavier; the other three heavier nodes come online only after
the lighter side has reorganised. Every node ends on the heavier branch, although the fork lies deeper than one
orphan request reaches, and the payment that only the lighter branch confirmed is back in the pool of every node,
those that came late included (they hear of it when they connect), or confirmed everywhere."""
import os
import subprocess

import framework
from framework import scenario
from node_util import Node, chain_tip, copy_chain, read_mempool_file, split_block, txid, write_plain_wallet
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

        scenario("the lighter group meets only its own members; one node of the heavier group waits alone")
        courier, rest = heavy[0], heavy[1:]
        for n in light:
            n.peers = ",".join(m.address for m in light if m is not n)
            n.start()
        courier.start()
        bridge.peers = ",".join(n.address for n in light + [courier])
        bridge.start()

        scenario("the bridge joins them: the lighter group takes the heavier branch")
        framework.wait_until(lambda: [n.name for n in light + [bridge] if n.tip() != heavy_tip] == [], 90,
                             "the lighter group on the heavier branch (names of those still elsewhere)")
        for n in light + [bridge]:
            n.wait_for_log(r"returned 1 transaction\(s\) of disconnected blocks to the mempool$", timeout=30)

        scenario("the rest of the heavier group comes online later, knowing only its own members and the bridge")
        for n in rest:
            n.peers = ",".join(m.address for m in heavy + [bridge] if m is not n)
            n.start()
        everyone = light + heavy + [bridge]
        framework.wait_until(lambda: [n.name for n in everyone if n.tip() != heavy_tip] == [], 90,
                             "every node on the heavier branch (names of those still elsewhere)")

        scenario("the payment that left the active chain is back in every pool, or confirmed everywhere")
        pay_id = txid(payment)

        def confirmed(n):
            return any(pay_id in map(txid, split_block(b)[1]) for b, _ in n.blocks())

        def without():
            if all(confirmed(n) for n in everyone):
                return []
            return [n.name for n in everyone if n.mempool() != [payment]]
        framework.wait_until(lambda: without() == [], 60, "the payment in every node's pool (names of those without)")
        for n in everyone:
            if n.lines(r"misbehaving|banned"):
                raise AssertionError(f"{n.name} scored a peer:\n{n.log()}")


if __name__ == "__main__":
    framework.main([test_bridge_heals_a_deep_split])
