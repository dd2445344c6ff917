"""kalto-wallet and the slips people make: amounts typed loosely, Ctrl+C during a long mine, a chain of the other
network, init force over a chain that still matters, asking for --help, and terminals that want no colour."""
import os
import re
import signal
import struct
import subprocess
import time

import framework
from framework import assert_eq, scenario, scratch_dir
from wallet_util import USAGE, PtyProgram, expect, expect_status, read_file, wallet

MINED = re.compile(r"mined block (\d+)  id [0-9a-f]{16}  \(\d+ hashes, diff \d+\.\d{3}\)\n")
NO_CHAIN = "no chain (run: init)\n"
INIT = re.compile(r"Chain initialized\. Genesis id: [0-9a-f]{64}\n")


def new_folder(d, chain=True):
    """An unencrypted wallet 'w', and a fresh regtest chain unless chain is False."""
    expect_status(wallet(["newwallet", "w"], d, passphrase=""), 0, "newwallet")
    if chain:
        expect_status(wallet(["init"], d), 0, "init")


def tip_height(d):
    proc = wallet(["info"], d)
    expect_status(proc, 0, "info")
    return int(re.match(r"height:\s+(\d+)\n", proc.stdout).group(1))


def write_hard_chain(d):
    """chain.dat: genesis and one block whose bits ask for about 65,536 times the regtest minimum work. Chain files
    are trusted, so the block needs no proof of work, and below the retarget window the next block must meet the
    same bits: any search on this chain runs for many minutes."""
    image = read_file(os.path.join(d, "chain.dat"))
    genesis, genesis_id = image[5:-32], image[-32:]
    time_, bits = struct.unpack_from("<QI", genesis, 68)
    hard_bits = (((bits >> 24) - 2) << 24) | (bits & 0xFFFFFF)
    header = struct.pack("<I32s32sQIQ", 1, genesis_id, bytes(32), time_ + 60, hard_bits, 0)
    with open(os.path.join(d, "chain.dat"), "wb") as f:
        f.write(struct.pack("<IB", 1, 2) + genesis + genesis_id + header + b"\x00" + bytes([0x5A]) * 32)
    fields = wallet(["info"], d).stdout
    if "difficulty:  65536.000\n" not in fields:
        raise AssertionError(f"hard chain fixture not read as intended: {fields!r}")


def test_amounts_are_read_in_full():
    with scratch_dir() as d:
        new_folder(d)
        scenario("a text that is not wholly an amount is refused by estimatefee, send and transfer alike")
        bad = ["1,5", "1.5x", "2 coins", "-0.5", "-0", "10.123456789", "", ".", "+", "0", "1 ", "1e3",
               "184467440737.09551616", "99999999999999999999"]
        for text in bad:
            expect(wallet(["estimatefee", "w", text], d), "bad amount\n", 1, f"estimatefee {text!r}")
            expect(wallet(["send", "w", "w", text], d), "bad amount\n", 1, f"send {text!r}")
            expect(wallet(["transfer", "w", "w", text], d), "Invalid amount.\n", 1, f"transfer {text!r}")

        scenario("the forms that are amounts read as the value typed (shown by the empty wallet's refusal)")
        good = [(" 1", "1.00000000"), ("+1", "1.00000000"), ("1.", "1.00000000"), (".5", "0.50000000"),
                ("1.00000000", "1.00000000"), ("0.00000001", "0.00000001"),
                ("184467440737.09551615", "184467440737.09551615")]
        for text, shown in good:
            expect(wallet(["transfer", "w", "w", text], d),
                   f"Insufficient funds: available 0.00000000, need {shown} + fee.\n", 1, f"transfer {text!r}")

        scenario("the menu refuses '1,5' before asking for a memo or a confirmation")
        menu = ("\nWallet: w\n  [1] Dashboard  (view balance, live)\n  [2] Transfer   (send Kalto)\n"
                "  [3] Backup     (show 24-word seed phrase)\n  [q] Quit\nChoose: ")
        head = ("======================================\n   Kalto - wallet\n======================================\n\n"
                "Wallet name (the user you mine with): ")
        dialogue = ("\n--- Transfer Kalto ---\n  To (miner name or address)   e.g. oru : "
                    "  Amount (in Kalto)            e.g. 12.5 : ")
        for text in ("1,5", "2 coins"):
            proc = framework.run(["kalto-wallet"], d, input=f"w\n2\nw\n{text}\nq\n", timeout=60)
            expect(proc, head + menu + dialogue + "Invalid amount.\n" + menu, 0, f"menu amount {text!r}")
        assert_eq(os.path.exists(os.path.join(d, "transfers.log")), False, "transfers.log")


def interrupted_mine(d, sig, after_blocks):
    """Starts a long mine, sends sig once after_blocks blocks were announced; returns (blocks seen before the
    signal, whole output, exit status)."""
    proc = framework.spawn(["kalto-wallet", "mine", "w", "100000"], d, stdout=subprocess.PIPE, text=True)
    output, seen = "", 0
    while seen < after_blocks:
        line = proc.stdout.readline()
        if not line:
            raise AssertionError(f"mine ended before {after_blocks} blocks: {output!r}")
        output += line
        if MINED.fullmatch(line):
            seen = int(MINED.fullmatch(line).group(1))
    os.kill(proc.pid, sig)
    output += proc.stdout.read()
    status = proc.wait(timeout=60)
    framework.stop_process(proc)
    return seen, output, status


def test_interrupted_mine_keeps_the_blocks_it_announced():
    cases = [
        (signal.SIGINT, None, ""),
        (signal.SIGTERM, None, ""),
        (signal.SIGINT, "chain.dat.tmp", "failed to write chain.dat\n"),
        (signal.SIGTERM, "mempool.dat.tmp", "failed to write mempool.dat\n"),
    ]
    for sig, blocked, tail in cases:
        with scratch_dir() as d:
            new_folder(d)
            if blocked:
                os.mkdir(os.path.join(d, blocked))
            scenario(f"{sig.name} after 3 announced blocks" + (f", {blocked} in the way" if blocked else ""))
            seen, output, status = interrupted_mine(d, sig, 3)
            assert_eq(status, -sig, f"exit status (output {output!r})")
            lines = output.splitlines(keepends=True)
            mined = [line for line in lines if MINED.fullmatch(line)]
            assert_eq(lines, mined + ([tail] if tail else []), "output: the mined lines, then only a save failure")
            last = int(MINED.fullmatch(mined[-1]).group(1))
            assert_eq([int(MINED.fullmatch(m).group(1)) for m in mined], list(range(1, last + 1)), "mined heights")
            if blocked != "chain.dat.tmp":
                height = tip_height(d)
                assert_eq((height >= seen, height), (True, last), "height on disk")
            else:
                assert_eq(tip_height(d), 0, "height on disk after the failed save")

    with scratch_dir() as d:
        new_folder(d)
        write_hard_chain(d)
        chain = read_file(os.path.join(d, "chain.dat"))
        scenario("at a terminal a long search shows hashes and rate; Ctrl+C drops the unfinished block")
        with PtyProgram(["mine", "w", "5"], d) as p:
            p.read_until(" H/s")
            first = p.output
            p.read_until(" H/s", since=len(first))  # a second line, written over the first
            assert_eq(bool(re.fullmatch(r"\r  searching block 2: \d+ hashes, \d+\.\d H/s", first)), True,
                      f"progress line {first!r}")
            p.type("\x03")
            assert_eq(p.wait(), -signal.SIGINT, f"ended by (screen {p.output!r})")
        assert_eq("\n" in p.output.replace("^C", ""), False, f"no line printed besides the progress: {p.output!r}")
        assert_eq(read_file(os.path.join(d, "chain.dat")), chain, "chain.dat after the interrupted search")

        scenario("the same search into a pipe prints nothing until it is stopped")
        proc = framework.spawn(["kalto-wallet", "mine", "w", "5"], d, stdout=subprocess.PIPE)
        time.sleep(2.5)  # progress would have been due more than once by now; absence has no state to poll for
        os.kill(proc.pid, signal.SIGTERM)
        out = proc.stdout.read()
        assert_eq((proc.wait(timeout=60), out), (-signal.SIGTERM, b""), "piped mine")
        framework.stop_process(proc)


def test_chain_of_the_other_network():
    with scratch_dir() as d:
        new_folder(d, chain=False)
        commands = [["info"], ["balance", "w"], ["send", "w", "w", "1"], ["estimatefee", "w", "1"], ["mine", "w"]]
        for net, other in (("mainnet", "regtest"), ("regtest", "mainnet")):
            scenario(f"a {net} chain.dat under {other}: 'no chain' and which network the file is")
            if os.path.exists(os.path.join(d, "chain.dat")):
                os.remove(os.path.join(d, "chain.dat"))
            expect_status(wallet(["init"], d, env={"QUORIX_NET": net}), 0, f"init on {net}")
            chain = read_file(os.path.join(d, "chain.dat"))
            for args in commands:
                expect(wallet(args, d, env={"QUORIX_NET": other}),
                       NO_CHAIN + f"chain.dat is a {net} chain: set QUORIX_NET to match\n", 1, " ".join(args))
            assert_eq(read_file(os.path.join(d, "chain.dat")), chain, "chain.dat untouched")

        scenario("a chain.dat of no network, or none at all, gets the one line as before")
        with open(os.path.join(d, "chain.dat"), "wb") as f:
            f.write(b"\x01\x00\x00\x00" + bytes(300))
        expect(wallet(["info"], d), NO_CHAIN, 1, "garbage chain.dat")
        os.remove(os.path.join(d, "chain.dat"))
        expect(wallet(["info"], d), NO_CHAIN, 1, "no chain.dat")


def test_init_force_keeps_the_old_chain():
    with scratch_dir() as d:
        new_folder(d)
        path = lambda name: os.path.join(d, name)  # noqa: E731
        kept = {}
        for name in ("chain.dat.old", "chain.dat.old.1", "chain.dat.old.2"):
            scenario(f"init force moves a mined chain aside to {name}")
            expect_status(wallet(["mine", "w", "1"], d), 0, "mine")
            kept[name] = read_file(path("chain.dat"))
            proc = wallet(["init", "force"], d)
            head, _, rest = proc.stdout.partition("\n")
            assert_eq((proc.returncode, head, bool(INIT.fullmatch(rest))),
                      (0, f"kept the old chain as {name}", True), f"init force: {proc.stdout!r}")
            assert_eq(tip_height(d), 0, "fresh chain")
            for old, data in kept.items():
                assert_eq(read_file(path(old)), data, old)

        scenario("when no new chain can be written the old one stays where it was")
        os.remove(path("chain.dat.old.1"))  # a gap is reused
        expect_status(wallet(["mine", "w", "1"], d), 0, "mine")
        chain = read_file(path("chain.dat"))
        os.mkdir(path("chain.dat.tmp"))
        expect(wallet(["init", "force"], d), "failed to write chain.dat\n", 1, "init force, write blocked")
        assert_eq((read_file(path("chain.dat")), os.path.exists(path("chain.dat.old.1"))), (chain, False),
                  "chain.dat, and no new .old name")
        os.rmdir(path("chain.dat.tmp"))

        if os.geteuid() == 0:
            scenario("(skipped as root: a folder without write permission cannot stop the rename)")
            return
        scenario("a rename the folder does not allow: the reason, status 1, no new chain")
        os.chmod(d, 0o555)
        try:
            expect(wallet(["init", "force"], d), "cannot keep the old chain as chain.dat.old.1: Permission denied\n",
                   1, "init force in a read-only folder")
        finally:
            os.chmod(d, 0o755)
        assert_eq(read_file(path("chain.dat")), chain, "chain.dat after the refused rename")


def test_help_version_and_no_color():
    with scratch_dir() as d:
        scenario("--help and -h answer with the usage and status 0; --version names the version")
        for flag in ("--help", "-h"):
            expect(wallet([flag], d), USAGE, 0, flag)
        expect(wallet(["--version"], d), "kalto-wallet 0.1.0\n", 0, "--version")
        for other in ("help", "-H", "--Help", "--versions"):
            expect(wallet([other], d), USAGE, 1, other)

        new_folder(d)
        scenario("NO_COLOR, even empty: the menu's live panel prints the same texts without escape sequences")
        address = wallet(["address", "w"], d).stdout.strip()
        with PtyProgram([], d, env={"NO_COLOR": ""}) as p:
            p.read_until("Wallet name (the user you mine with): ")
            p.type("w\n")
            p.read_until("Choose: ")
            p.type("1\n")
            heading = "Wallet 'w' - live dashboard (Ctrl+C to exit)\n\n"
            p.read_until(heading)
            start = p.output.index(heading) + len(heading)
            p.read_until("  height   : ", since=start)
            p.read_until("  height   : ", since=p.output.index("  height   : ", start) + 1)
            # The second panel is whole once the rule under its height line is out; a Ctrl+C typed earlier is
            # echoed into the middle of it.
            second = p.output.index("  height   : ", p.output.index("  height   : ", start) + 1)
            p.read_until("  " + "-" * 48, since=second)
            p.type("\x03")
            assert_eq(p.wait(), -signal.SIGINT, "ended by")
        assert_eq("\033" in p.output, False, f"escape in {p.output!r}")
        lines = p.output[start:].split("\n")
        rule = "  " + "-" * 48
        for panel in (lines[:6], lines[6:12]):
            m = re.fullmatch(r"  Kalto wallet: w   (live \(node running\)(?:   [a-z0-9 ,()%.]+)?|offline \(chain\.dat\))", panel[0])
            assert_eq((bool(m), panel[1], panel[2], panel[5]), (True, rule, f"  address  : {address}", rule),
                      f"plain panel {panel!r}")
            # A node of some other test may answer on the fixed port; offline, the figures are this chain's.
            if m.group(1).startswith("offline"):
                assert_eq(panel[3:5], ["  balance  : 0.00000000 Kalto   (available 0.00000000 | pending 0.00000000)",
                                       "  height   : 0"], "offline figures")

if __name__ == "__main__":
    framework.main([test_amounts_are_read_in_full, test_interrupted_mine_keeps_the_blocks_it_announced,
                    test_chain_of_the_other_network, test_init_force_keeps_the_old_chain,
                    test_help_version_and_no_color])
