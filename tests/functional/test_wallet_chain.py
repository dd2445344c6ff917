"""kalto-wallet's offline chain commands on regtest: init, mine, balance, info, send, estimatefee, the node's folder
lock, and failed saves reported as failures."""
import os
import re

import framework
from framework import scenario, scratch_dir
from wallet_util import NODE_RUNNING, address_of, expect, expect_status, node_lock_held, read_file, wallet

NO_CHAIN = "no chain (run: init)\n"
MINED = re.compile(r"mined block (\d+)  id ([0-9a-f]{16})  \((\d+) hashes, diff (\d+\.\d{3})\)\n")


def mine(d, name, count, passphrase=None):
    """Mines count blocks; returns the mined lines' (height, id prefix) pairs and the final balance line."""
    proc = wallet(["mine", name, str(count)], d, passphrase=passphrase)
    expect_status(proc, 0, f"mine {name} {count}")
    lines = proc.stdout.splitlines(keepends=True)
    mined = []
    for line in lines[:-1]:
        m = MINED.fullmatch(line)
        if not m:
            raise AssertionError(f"unexpected mine line {line!r}")
        mined.append((int(m.group(1)), m.group(2)))
    return mined, lines[-1]


def info(d):
    proc = wallet(["info"], d)
    expect_status(proc, 0, "info")
    fields = {}
    for line in proc.stdout.splitlines():
        key, _, value = line.partition(":")
        fields[key] = value.strip()
    framework.assert_eq(list(fields), ["height", "tip", "difficulty", "next reward", "supply", "utxos", "mempool"],
                        "info lines")
    return fields, proc.stdout


def queued(proc):
    m = re.fullmatch(r"queued tx ([0-9a-f]{64})\n  send (\S+) to ([0-9a-f]{64}), fee (\S+), change (\S+)\n"
                     r"  \(run 'mine' to confirm\)\n", proc.stdout)
    if proc.returncode != 0 or not m:
        raise AssertionError(f"send failed: {proc.returncode} {proc.stdout!r}")
    return m.groups()


def test_init_and_missing_chain():
    with scratch_dir() as d:
        scenario("every chain command without chain.dat says so")
        wallet(["newwallet", "w"], d, passphrase="")
        for args in (["balance", "w"], ["send", "w", "w", "1"], ["estimatefee", "w", "1"], ["mine", "w"], ["info"]):
            expect(wallet(args, d), NO_CHAIN, 1, args[0])

        scenario("init writes the regtest genesis chain; it refuses to replace it unless told exactly 'force'")
        proc = wallet(["init"], d)
        m = re.fullmatch(r"Chain initialized\. Genesis id: ([0-9a-f]{64})\n", proc.stdout)
        framework.assert_eq((proc.returncode, bool(m)), (0, True), f"init: {proc.stdout!r}")
        chain = read_file(os.path.join(d, "chain.dat"))
        for args in (["init"], ["init", "Force"], ["init", "forced"]):
            expect(wallet(args, d), "chain.dat already exists (use: init force)\n", 1, " ".join(args))
        expect(wallet(["init", "force"], d), "kept the old chain as chain.dat.old\n" + proc.stdout, 0, "init force")
        framework.assert_eq(read_file(os.path.join(d, "chain.dat")), chain, "chain.dat after init force")
        framework.assert_eq(read_file(os.path.join(d, "chain.dat.old")), chain, "chain.dat.old after init force")
        os.remove(os.path.join(d, "chain.dat.old"))
        framework.assert_eq(os.path.exists(os.path.join(d, "mempool.dat")), False, "mempool.dat written by init")

        fields, _ = info(d)
        framework.assert_eq((fields["height"], fields["tip"], fields["supply"], fields["utxos"], fields["mempool"]),
                            ("0", m.group(1), "50.00000000 coins", "1", "0 tx"), "info of a fresh chain")


def test_mine_send_and_estimate():
    with scratch_dir() as d:
        wallet(["init"], d)
        wallet(["newwallet", "miner"], d, passphrase="minerpass")
        wallet(["newwallet", "payee"], d, passphrase="")
        payee = address_of(d, "payee")

        scenario("mine 12 blocks: one line per block, then the balance of all twelve coinbases")
        mined, last = mine(d, "miner", 12, passphrase="minerpass")
        framework.assert_eq([h for h, _ in mined], list(range(1, 13)), "mined heights")
        framework.assert_eq(last, "balance of 'miner': 600.00000000 coins\n", "balance line")
        expect(wallet(["balance", "miner"], d), "600.00000000 coins\n", 0, "balance")
        fields, _ = info(d)
        framework.assert_eq(fields["tip"][:16], mined[-1][1], "tip id prefix")
        framework.assert_eq((fields["height"], fields["next reward"], fields["supply"], fields["utxos"]),
                            ("12", "50.00000000", "650.00000000 coins", "13"), "info after mining")

        scenario("a count of 0 or a non-number mines nothing but still saves and prints the balance")
        for count in ("0", "abc", "-3"):
            mined0, last0 = mine(d, "miner", count, passphrase="minerpass")
            framework.assert_eq((mined0, last0), ([], "balance of 'miner': 600.00000000 coins\n"), f"mine {count}")
        framework.assert_eq(read_file(os.path.join(d, "mempool.dat")), b"\x00", "empty mempool.dat")

        scenario("estimatefee prices a one-input payment with change; send then charges the same fee")
        expect(wallet(["estimatefee", "miner", "10"], d, passphrase="minerpass"),
               "estimate for sending 10.00000000 from 'miner':\n  fee 0.00100000   (1 input(s), 233 bytes)\n"
               "  total debit 10.00100000\n", 0, "estimatefee")
        txid1, amount, to, fee, change = queued(wallet(["send", "miner", payee, "10"], d, passphrase="minerpass"))
        framework.assert_eq((amount, to, fee, change), ("10.00000000", payee, "0.00100000", "39.99900000"), "send 1")

        scenario("a second send spends a different coin, found through the wallet name of the payee")
        txid2, *_ = queued(wallet(["send", "miner", "payee", "10"], d, passphrase="minerpass"))
        framework.assert_eq(txid1 != txid2, True, "distinct transactions")
        expect(wallet(["balance", "miner"], d), "600.00000000 coins\n", 0, "balance ignores the mempool")
        framework.assert_eq(info(d)[0]["mempool"], "2 tx", "mempool count")
        # Three coinbases are mature at height 13 and two are pooled: one 50-coin coin is left to spend.
        expect(wallet(["estimatefee", "miner", "50"], d, passphrase="minerpass"),
               "cannot estimate: insufficient funds\n", 1, "estimate beyond the free coins")
        expect(wallet(["send", "miner", payee, "100"], d, passphrase="minerpass"),
               "cannot build tx: insufficient funds\n", 1, "send beyond the free coins")

        scenario("the next block confirms both payments")
        mine(d, "miner", 1, passphrase="minerpass")
        expect(wallet(["balance", "payee"], d), "20.00000000 coins\n", 0, "payee balance")
        expect(wallet(["balance", "miner"], d), "630.00000000 coins\n", 0, "miner balance")  # 650 - 20, fees back
        framework.assert_eq(info(d)[0]["mempool"], "0 tx", "mempool after mining")

        scenario("send and estimatefee errors, each with its own message")
        bad_hex = payee[:63] + "g"
        cases = [
            (["send", "ghost", payee, "1"], "no wallet 'ghost'\n"),
            (["send", "miner", "nobody", "1"], "cannot resolve recipient 'nobody'\n"),
            (["send", "miner", bad_hex, "1"], f"cannot resolve recipient '{bad_hex}'\n"),
            (["send", "miner", payee[:63], "1"], f"cannot resolve recipient '{payee[:63]}'\n"),
            (["send", "miner", payee, "0"], "bad amount\n"),
            (["send", "miner", payee, "abc"], "bad amount\n"),
            (["send", "miner", payee, "-1"], "bad amount\n"),
            (["estimatefee", "miner", "0.000000001"], "bad amount\n"),
            (["estimatefee", "ghost", "1"], "no wallet 'ghost'\n"),
            (["send", "payee", payee, "30"], "cannot build tx: insufficient funds\n"),
        ]
        for args, text in cases:
            expect(wallet(args, d, passphrase="minerpass"), text, 1, " ".join(args))
        expect(wallet(["send", "miner", payee, "1"], d, passphrase="wrong"),
               "wrong passphrase or corrupt wallet\nno wallet 'miner'\n", 1, "wrong passphrase")
        expect(wallet(["mine", "miner"], d, passphrase=""),
               "wrong passphrase or corrupt wallet\nno wallet 'miner'\n", 1, "empty passphrase")

        scenario("the payee spends what it received, upper-case hex recipient")
        queued(wallet(["send", "payee", address_of(d, "miner").upper(), "5"], d))


def test_node_lock_and_failed_saves():
    with scratch_dir() as d:
        wallet(["init"], d)
        wallet(["newwallet", "m"], d, passphrase="")
        mine(d, "m", 11)  # two mature coinbases: one for each send below
        chain = read_file(os.path.join(d, "chain.dat"))
        pool = read_file(os.path.join(d, "mempool.dat"))

        scenario("with a node holding node.lock, the writing commands refuse and the reading ones work")
        with node_lock_held(d):
            for args in (["init"], ["init", "force"], ["send", "m", "m", "1"], ["mine", "m"], ["mine", "m", "0"]):
                expect(wallet(args, d), NODE_RUNNING, 1, " ".join(args))
            framework.assert_eq(wallet(["balance", "m"], d).stdout, "550.00000000 coins\n", "balance")
            framework.assert_eq(info(d)[0]["height"], "11", "info")
            expect_status(wallet(["estimatefee", "m", "1"], d), 0, "estimatefee")
            address_of(d, "m")
        framework.assert_eq((read_file(os.path.join(d, "chain.dat")), read_file(os.path.join(d, "mempool.dat"))),
                            (chain, pool), "chain files while locked")

        scenario("a stale node.lock nobody holds does not block")
        queued(wallet(["send", "m", "m", "1"], d))
        pool = read_file(os.path.join(d, "mempool.dat"))

        scenario("a mempool.dat that cannot be written fails the send instead of reporting it queued")
        os.mkdir(os.path.join(d, "mempool.dat.tmp"))
        expect(wallet(["send", "m", "m", "2"], d), "failed to write mempool.dat\n", 1, "send")
        framework.assert_eq(read_file(os.path.join(d, "mempool.dat")), pool, "mempool.dat after failed send")

        scenario("mined blocks that cannot be saved are reported, not followed by a balance")
        proc = wallet(["mine", "m", "1"], d)
        framework.assert_eq((proc.returncode, proc.stdout.splitlines()[-1]), (1, "failed to write mempool.dat"),
                            "mine with mempool.dat blocked")
        framework.assert_eq(info(d)[0]["height"], "12", "chain saved before the mempool failed")
        chain = read_file(os.path.join(d, "chain.dat"))
        os.rmdir(os.path.join(d, "mempool.dat.tmp"))
        os.mkdir(os.path.join(d, "chain.dat.tmp"))
        proc = wallet(["mine", "m", "1"], d)
        framework.assert_eq(proc.returncode, 1, "mine status")
        framework.assert_eq(bool(MINED.fullmatch(proc.stdout.splitlines(keepends=True)[0])), True, "mined line")
        framework.assert_eq(proc.stdout.splitlines(keepends=True)[1:], ["failed to write chain.dat\n"], "mine tail")
        expect(wallet(["init", "force"], d), "failed to write chain.dat\n", 1, "init force")
        framework.assert_eq(read_file(os.path.join(d, "chain.dat")), chain, "chain.dat after failed saves")


if __name__ == "__main__":
    framework.main([test_init_and_missing_chain, test_mine_send_and_estimate, test_node_lock_and_failed_saves])
