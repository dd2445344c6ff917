# resource: port9333
"""kalto-wallet transfer against a real node on 127.0.0.1:9333 (the wallet's fixed RPC port is 9334): a payment
confirmed in a block, a payment the node refuses, and a node that is not running."""
import os
import re
import shutil
import time

import framework
from framework import assert_eq, scenario, scratch_dir
from node_util import Node, wait_ports_free
from wallet_util import address_of, wallet

WALLET_PORT = 9333
SENT = "\n\033[32mTransfer sent to the network!\033[0m\n"
NOT_RUNNING = "Cannot send: the node is not running. Open kalto.exe (leave it running) and try again.\n"




def start_node(folder, miner=None):
    wait_ports_free()
    node = Node(folder, port=WALLET_PORT, wallet=miner, threads=1 if miner else None)
    node.start()
    framework.wait_until(lambda: node.rpc("info").startswith("OK "), 60, "the node's RPC port")
    return node


def receipt_pattern(to, address, amount, memo):
    """The transfer's screen output; groups: fee, change, txid."""
    memo_line = re.escape(f"  memo   : {memo}   (local note, saved in transfers.log)\n") if memo else ""
    return (re.escape(SENT + f"  to     : {to} ({address[:16]}...)\n  amount : {amount} Kalto   (fee ")
            + r"(\d+\.\d{8}), change (\d+\.\d{8})\)\n" + memo_line + r"  tx     : ([0-9a-f]{64})\n"
            + re.escape("  Confirms in the next block (~5 min).\n"))


def log_lines(folder):
    path = os.path.join(folder, "transfers.log")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return f.read().splitlines(keepends=True)


def coins(text):
    whole, frac = text.split(".")
    return int(whole) * 10 ** 8 + int(frac)


def test_transfer_confirmed_rejected_and_no_node():
    with scratch_dir() as d:
        home, other = os.path.join(d, "home"), os.path.join(d, "other")
        os.makedirs(home)
        for name in ("alice", "bob"):
            wallet(["newwallet", name], home, passphrase="")
        bob = address_of(home, "bob")

        scenario("a node mines to alice until her first coinbase has matured")
        node = start_node(home, miner="alice")
        node.wait_for_height(11, timeout=400)

        scenario("transfer to bob by wallet name, with a memo: receipt, log line, and the node pools it")
        before = time.strftime("%Y-%m-%d %H:%M")
        proc = wallet(["transfer", "alice", "bob", "12.5", "for Tivra PRO"], home)
        after = time.strftime("%Y-%m-%d %H:%M")
        assert_eq(proc.returncode, 0, f"transfer status ({proc.stdout!r})")
        m = re.fullmatch(receipt_pattern("bob", bob, "12.50000000", "for Tivra PRO"), proc.stdout)
        if not m:
            raise AssertionError(f"receipt: {proc.stdout!r}")
        fee, change, txid = m.groups()
        # One 50-coin coinbase pays: what is not sent or paid as fee comes back as change.
        assert_eq(coins(fee) + coins(change), coins("37.50000000"), "fee + change")
        if coins(fee) < 100_000:
            raise AssertionError(f"fee {fee} below the minimum")
        [line] = log_lines(home)
        if not any(line == f"{when} | to bob ({bob[:12]}...) | 12.50000000 Kalto | memo: for Tivra PRO | tx "
                           f"{txid[:16]}\n" for when in {before, after}):
            raise AssertionError(f"transfers.log line: {line!r}")

        scenario("the payment is confirmed in a block and shows in bob's getutxos and balance")
        entry = re.compile(re.escape(txid) + r":\d+:1250000000:(\d+):0")
        confirmed = framework.wait_until(lambda: entry.search(node.rpc("getutxos " + bob)), 400,
                                         "bob's coin in getutxos")
        if int(confirmed.group(1)) < 12:
            raise AssertionError(f"coin created at height {confirmed.group(1)}")
        framework.wait_until(lambda: wallet(["balance", "bob"], home).stdout == "12.50000000 coins\n", 60,
                             "bob's balance from chain.dat")

        scenario("a second folder without mempool.dat pays twice from the same coins: the node refuses the second")
        node.stop()
        node = start_node(home)
        os.makedirs(other)
        for name in ("chain.dat", "alice.wallet", "bob.wallet"):
            shutil.copyfile(os.path.join(home, name), os.path.join(other, name))
        first = wallet(["transfer", "alice", "bob", "1"], other)
        assert_eq(first.returncode, 0, f"first transfer ({first.stdout!r})")
        second = wallet(["transfer", "alice", bob.upper(), "2"], other)
        framework.assert_eq(second.stdout,
                            "Transfer rejected by the network: ERR input already spent by a pooled tx\n",
                            "second transfer")
        assert_eq(second.returncode, 1, "second transfer status")
        assert_eq(len(log_lines(other)), 1, "log lines: only the accepted transfer")

        scenario("with the node stopped the transfer says the node is not running and logs nothing")
        node.stop()
        proc = wallet(["transfer", "alice", "bob", "1"], home)
        framework.assert_eq(proc.stdout, NOT_RUNNING, "no node")
        assert_eq(proc.returncode, 1, "no node status")
        assert_eq(len(log_lines(home)), 1, "log lines after the failed transfer")

        scenario("bob's whole balance cannot pay itself plus the fee")
        proc = wallet(["transfer", "bob", "alice", "12.5"], home)
        assert_eq(proc.stdout, "Insufficient funds: available 12.50000000, need 12.50000000 + fee.\n", "bob pays all")
        assert_eq(proc.returncode, 1, "bob pays all status")


def test_refusals_before_anything_is_sent():
    with scratch_dir() as d:
        wallet(["newwallet", "alice"], d, passphrase="")
        wallet(["newwallet", "vault"], d, passphrase="right")

        scenario("without chain.dat the transfer gives up after three attempts 250 ms apart")
        start = time.monotonic()
        proc = wallet(["transfer", "alice", "alice", "1"], d)
        elapsed = time.monotonic() - start
        assert_eq(proc.stdout, "Cannot find the local chain. Start kalto.exe first (to sync).\n", "no chain")
        assert_eq(proc.returncode, 1, "no chain status")
        if elapsed < 0.7:
            raise AssertionError(f"gave up after {elapsed:.3f} s, before the three waits")

        wallet(["init"], d)
        cases = [
            (["nobody", "alice", "1"], None, "Cannot open wallet 'nobody'.\n"),
            (["vault", "alice", "1"], "wrong", "wrong passphrase or corrupt wallet\nCannot open wallet 'vault'.\n"),
            (["alice", "nobody", "1"], None, "Unknown recipient 'nobody' (wallet name or a 64-char address).\n"),
            (["alice", "ab" * 31 + "zz", "1"], None,
             f"Unknown recipient '{'ab' * 31}zz' (wallet name or a 64-char address).\n"),
            (["alice", "alice", "0"], None, "Invalid amount.\n"),
            (["alice", "alice", "0.000000001"], None, "Invalid amount.\n"),
            (["alice", "alice", "lots"], None, "Invalid amount.\n"),
            (["alice", "alice", "1.5"], None, "Insufficient funds: available 0.00000000, need 1.50000000 + fee.\n"),
            (["vault", "ab" * 32, "2"], "right", "Insufficient funds: available 0.00000000, need 2.00000000 + fee.\n"),
        ]
        for args, passphrase, expected in cases:
            scenario(f"transfer {' '.join(args)} -> {expected.splitlines()[-1]}")
            proc = wallet(["transfer"] + args, d, passphrase=passphrase)
            assert_eq(proc.stdout, expected, "output")
            assert_eq(proc.returncode, 1, "status")
        assert_eq(os.path.exists(os.path.join(d, "transfers.log")), False, "transfers.log after refusals")


if __name__ == "__main__":
    framework.main([test_transfer_confirmed_rejected_and_no_node, test_refusals_before_anything_is_sent])
