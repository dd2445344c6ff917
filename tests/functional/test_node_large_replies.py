# resource: port9333
"""Replies of the node larger than the peer frame (2 MiB): a block of 24,200 dust outputs, whose listing is about
2.1 MB, and an address holding 30,000 coins, whose getutxos reply is about 2.4 MB. quorix-cli prints them, the
explorer charts and shows them, the wallet's live panel stays live; and quorix-cli hands the node a block too large
for one command-line argument through standard input."""
import json
import os
import subprocess

import framework
from framework import assert_eq, scenario
import node_util
from node_util import Node, wait_ports_free, write_plain_wallet
from test_explorer import Explorer
from test_dashboard_live import LIVE, pump_until
from wallet_util import PtyProgram

SEED = bytes(range(40, 72))
DUST = 30_000
COINBASE_BLOCKS = 24
FRAME = 0x1FFFFF


def cli(args, folder, stdin=None):
    return subprocess.run([framework.bin_path("quorix-cli")] + args, cwd=folder, env=framework.test_env(),
                          input=stdin, capture_output=True, timeout=120)


def test_large_replies():
    with framework.scratch_dir() as d:
        write_plain_wallet(d, "dusty", SEED)
        made = framework.run(["quorix-test-fanout", os.path.join(d, "chain.dat"), SEED.hex(), str(COINBASE_BLOCKS),
                              "0", str(DUST)], d, timeout=600, check=True)
        address, tip = made.stdout.split()
        tip = int(tip)
        wait_ports_free()
        node = Node(d, port=9333).start()
        port = f"-rpcport={node.rpc_port}"

        scenario("quorix-cli prints a block listing and a coin list larger than a peer frame")
        block = cli([port, "getblock", str(tip - 1)], d)
        assert_eq((block.returncode, block.stderr), (0, b""), "getblock")
        assert len(block.stdout) > FRAME, len(block.stdout)
        assert_eq(len(json.loads(block.stdout)["txs"][1]["vout"]), 2401, "outputs of the first dust transaction")
        coins = cli([port, "getutxos", address], d)
        assert_eq(coins.returncode, 0, "getutxos")
        assert len(coins.stdout) > FRAME, len(coins.stdout)
        # Every coinbase and the dust; each coinbase a transaction spent left its change.
        assert_eq(int(coins.stdout.split()[2]), DUST + tip, "coins of the address")

        scenario("the explorer charts the chain with that block among the latest and shows both pages")
        explorer = Explorer(d, node.rpc_port)
        explorer.get("/").expect(200, "regtest")
        explorer.get(f"/block/{tip - 1}").expect(200)
        explorer.get(f"/address/{address}").expect(200)

        scenario("the wallet's live panel asks the node for those coins and stays live")
        with PtyProgram(["dashboard", "dusty"], d) as p:
            pump_until(p, lambda out: LIVE in out, 60, "a live round")

        scenario("a block too large for one argument goes to the node through standard input")
        raw = node.blocks()[tip - 1][0].hex()
        assert len(raw) > 128 * 1024, len(raw)
        try:
            cli([port, "submit", raw], d)
            raise AssertionError("the kernel took a 2 MB argument")
        except OSError:
            pass  # E2BIG: what the standard input is for
        sent = cli([port, "submit", "-"], d, stdin=(raw + "\n").encode())
        assert_eq((sent.returncode, sent.stdout, sent.stderr), (1, b"", b"ERR duplicate block\n"), "submit -")
        refused = cli([port, "submit", "-"], d, stdin=b"")
        assert_eq((refused.returncode, refused.stderr),
                  (1, b"quorix-cli: nothing on standard input for the argument of submit\n"), "empty input")


if __name__ == "__main__":
    framework.main([test_large_replies])
