# resource: port9333
"""What keeps a typo, a damaged wallet file, a core dump or a neighbour from costing coins or secrets: the note for
addresses nobody here has seen (send, transfer, the menu), the refusal of a wallet file whose stored key is not its
seed's, transfers.log private to its owner, and the secrets kept out of the command line, the environment and the
memory that other processes can read, as the kernel shows them in /proc. The wallet's transfers need a node on 9333
(RPC 9334)."""
import os
import re
import select
import stat
import subprocess
import time

import framework
from framework import assert_eq, scenario, scratch_dir
from node_util import Node, make_fixture_chain
from test_menu_session import AMOUNT, CANCELLED, CHOOSE, CONFIRM, HEADER, MEMO, MENU, NAME_PROMPT, Session, \
    TO, TRANSFER_HEAD
from test_transfer_node import receipt_pattern, start_node
from test_wallet_chain import queued
from wallet_util import PtyProgram, address_of, expect, parse_backup_words, wallet

NOBODY = 65534


def note(address_hex):
    return (f"note: {address_hex} is new here (no wallet in this folder, never paid in the chain): compare every "
            "digit with the address you were given\n")


def damaged(name):
    return (f"'{name}.wallet' is damaged: the public key stored in it is not its seed's, so its address cannot be "
            "trusted. Restore the wallet from its 24-word seed phrase.\n")


def fresh_address():
    return os.urandom(32).hex()


def expect_transfer(proc, to, address, amount, what):
    if proc.returncode != 0 or not re.fullmatch(receipt_pattern(to, address, amount, ""), proc.stdout):
        raise AssertionError(f"{what}: exit {proc.returncode}\n{proc.stdout}{proc.stderr}")


def test_payments_to_addresses_nobody_here_has_seen():
    with scratch_dir() as d:
        for name in ("alice", "bob"):
            wallet(["newwallet", name], d, passphrase="")
        bob = address_of(d, "bob")
        # Seven coinbases of alice's mature at once, for the payments below that each take a coin of their own.
        make_fixture_chain(os.path.join(d, "chain.dat"), 16, address_of(d, "alice"))

        scenario("send to a never-seen address: the note with the full address on stderr, stdout as always")
        new = fresh_address()
        proc = wallet(["send", "alice", new, "1"], d)
        assert_eq(queued(proc)[2], new, "recipient on the receipt")
        assert_eq(proc.stderr, note(new), "stderr")
        typed_upper = fresh_address()
        proc = wallet(["send", "alice", typed_upper.upper(), "1"], d)
        queued(proc)
        assert_eq(proc.stderr, note(typed_upper), "stderr for an address typed in capitals")

        scenario("send to a local wallet, by name or by address, adds nothing")
        for to in ("bob", bob, bob.upper(), address_of(d, "alice")):
            proc = wallet(["send", "alice", to, "1"], d)
            queued(proc)
            assert_eq(proc.stderr, "", f"stderr for {to}")

        scenario("once a block pays it, the address is seen and the note is gone")
        framework.run(["kalto-wallet", "mine", "alice", "1"], d, check=True)
        proc = wallet(["send", "alice", new, "1"], d)
        queued(proc)
        assert_eq(proc.stderr, "", "stderr for an address the chain has paid")
        framework.run(["kalto-wallet", "mine", "alice", "1"], d, check=True)

        node = start_node(d)
        scenario("transfer to a never-seen address: the receipt as always, the note on stderr")
        new = fresh_address()
        proc = wallet(["transfer", "alice", new, "1"], d)
        expect_transfer(proc, new, new, "1.00000000", "transfer to a new address")
        assert_eq(proc.stderr, note(new), "stderr")
        proc = wallet(["transfer", "alice", "bob", "1"], d)
        expect_transfer(proc, "bob", bob, "1.00000000", "transfer to bob")
        assert_eq(proc.stderr, "", "stderr for a wallet name")

        scenario("a new transfers.log is its owner's alone; one opened up on purpose keeps its mode")
        log = os.path.join(d, "transfers.log")
        assert_eq(stat.S_IMODE(os.stat(log).st_mode), 0o600, "mode of a new transfers.log")
        os.chmod(log, 0o644)
        expect_transfer(wallet(["transfer", "alice", bob, "1"], d), bob, bob, "1.00000000", "transfer to bob's address")
        assert_eq(stat.S_IMODE(os.stat(log).st_mode), 0o644, "mode of an existing transfers.log")

        scenario("menu: the note on the line before the question, and not again from the transfer")
        new = fresh_address()
        with PtyProgram([], d) as p:
            s = Session(p)
            s.answer(HEADER + NAME_PROMPT, "alice")
            s.answer(MENU.format("alice") + CHOOSE, "2")
            s.answer(TRANSFER_HEAD + TO, new)
            s.answer(AMOUNT, "2")
            s.answer(MEMO, "")
            s.answer("\n  " + note(new) + CONFIRM.format("2", new, "")[1:], "yes")
            p.read_until(MENU.format("alice") + CHOOSE, since=len(s.screen))
            rest = p.output[len(s.screen):]
            if not re.fullmatch(receipt_pattern(new, new, "2.00000000", "") + re.escape(MENU.format("alice") + CHOOSE),
                                rest):
                raise AssertionError(f"receipt after the note: {rest!r}")
            s.screen = p.output
            scenario("menu: a wallet name asks exactly as before")
            s.answer("", "2")
            s.answer(TRANSFER_HEAD + TO, "bob")
            s.answer(AMOUNT, "1")
            s.answer(MEMO, "")
            s.answer(CONFIRM.format("1", "bob", ""), "no")
            s.answer(CANCELLED + MENU.format("alice") + CHOOSE, "q")
            assert_eq(p.wait(), 0, "menu status")
            assert_eq(p.output, s.screen, "whole screen")
        node.stop()


def test_damaged_wallet_file_is_refused():
    with scratch_dir() as d:
        wallet(["init"], d)
        wallet(["newwallet", "bob"], d, passphrase="")
        wallet(["newwallet", "vault"], d, passphrase="pw")
        before = address_of(d, "vault")
        screen = wallet(["backup", "vault"], d, passphrase="pw").stdout
        path = os.path.join(d, "vault.wallet")
        with open(path, "r+b") as f:
            f.seek(5)
            key_byte = f.read(1)[0]
            f.seek(5)
            f.write(bytes([key_byte ^ 0x01]))

        scenario("a stored key that is not the seed's: every command that unlocks refuses, naming the file")
        expect(wallet(["mine", "vault"], d, passphrase="pw"), damaged("vault") + "no wallet 'vault'\n", 1, "mine")
        expect(wallet(["estimatefee", "vault", "1"], d, passphrase="pw"), damaged("vault") + "no wallet 'vault'\n", 1,
               "estimatefee")
        expect(wallet(["transfer", "vault", "bob", "1"], d, passphrase="pw"),
               damaged("vault") + "Cannot open wallet 'vault'.\n", 1, "transfer")
        scenario("a wrong passphrase is told as before: the tag fails before the key is looked at")
        expect(wallet(["mine", "vault"], d, passphrase="nope"),
               "wrong passphrase or corrupt wallet\nno wallet 'vault'\n", 1, "wrong passphrase")

        scenario("backup still shows the phrase after the message, and the phrase restores the right address")
        expect(wallet(["backup", "vault"], d, passphrase="pw"), damaged("vault") + screen, 0, "backup")
        words = parse_backup_words(screen)
        wallet(["restore", "mended"] + words, d, passphrase="pw")
        assert_eq(address_of(d, "mended"), before, "restored address")

        scenario("the node does not mine to a damaged wallet")
        node = Node(d, wallet="vault", threads=1, env={"QUORIX_PASS": "pw"}).start()
        node.wait_for_log(r"\] wallet 'vault' is damaged \(its stored public key is not its seed's\) -> not mining$")
        node.wait_for_log(r"node up at height 0")
        if "mining to address" in node.log():
            raise AssertionError("mining started with a damaged wallet")
        node.stop()


# --- the kernel's view of a running program -------------------------------------------------------------------

class Watched:
    """A program as other processes see it through /proc. Run as root, the test starts it as the user nobody: the
    files of a dumpable process belong to its own user, those of a non-dumpable one to root, which is how /proc
    tells the two apart. Output is collected from a pipe (stdout and stderr together)."""

    def __init__(self, args, folder, env=None):
        extra = {}
        if os.geteuid() == 0:
            os.chmod(folder, 0o777)
            for name in os.listdir(folder):
                os.chown(os.path.join(folder, name), NOBODY, NOBODY)
            extra = dict(user=NOBODY, group=NOBODY, extra_groups=[])
        self.proc = framework.spawn(args, folder, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, **extra)
        self.pid = self.proc.pid
        self.output = ""

    def read_until(self, text, timeout=60):
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while text not in self.output:
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for {text!r}; output {self.output!r}")
            if select.select([fd], [], [], 0.2)[0]:
                chunk = os.read(fd, 4096)
                if not chunk:
                    raise AssertionError(f"ended before {text!r}; output {self.output!r}")
                self.output += chunk.decode()

    def finish(self, typed):
        out, _ = self.proc.communicate(typed.encode(), timeout=120)
        self.output += out.decode()
        framework.stop_process(self.proc)
        return self.proc.returncode

    def core_limit(self):
        with open(f"/proc/{self.pid}/limits") as f:
            line = next(line for line in f if line.startswith("Max core file size"))
        return line.split()[4:6]

    def dumpable(self):
        with open(f"/proc/{self.pid}/status") as f:
            uid = int(next(line for line in f if line.startswith("Uid:")).split()[1])
        if uid == 0:
            raise AssertionError("the program runs as root, so /proc cannot tell whether it is dumpable")
        return os.stat(f"/proc/{self.pid}/environ").st_uid == uid

    def environment(self):
        """The environment block as /proc shows it, or None when /proc refuses (a non-dumpable process of our own
        user, seen without root)."""
        try:
            with open(f"/proc/{self.pid}/environ", "rb") as f:
                return f.read()
        except PermissionError:
            return None

    def command_line(self):
        with open(f"/proc/{self.pid}/cmdline", "rb") as f:
            return f.read()

    def writable_memory_holds(self, needles):
        """The needles found anywhere in the process's writable memory (root only: None otherwise)."""
        if os.geteuid() != 0:
            return None
        found = set()
        with open(f"/proc/{self.pid}/maps") as maps, open(f"/proc/{self.pid}/mem", "rb", 0) as mem:
            for line in maps:
                fields = line.split()
                start, end = (int(x, 16) for x in fields[0].split("-"))
                if not fields[1].startswith("rw"):
                    continue
                try:
                    mem.seek(start)
                    data = mem.read(end - start)
                except OSError:
                    continue
                found.update(n for n in needles if n in data)
        return found

    def expect_guarded(self, what):
        assert_eq(self.core_limit(), ["0", "0"], f"{what}: core size limit (soft, hard)")
        assert_eq(self.dumpable(), False, f"{what}: dumpable")


def expect_environment_free_of(program, secret, what):
    env = program.environment()
    if env is None:
        scenario(f"{what}: /proc refuses to show the environment to another process of the same user")
        return
    for needle in (b"QUORIX_PASS", secret.encode()):
        if needle in env:
            raise AssertionError(f"{what}: {needle!r} still in /proc/<pid>/environ")


def test_secrets_stay_out_of_reach():
    with scratch_dir() as d:
        wallet(["newwallet", "src"], d, passphrase="")
        words = parse_backup_words(wallet(["backup", "src"], d).stdout)
        src = address_of(d, "src")

        scenario("restore with the words on the command line: gone from /proc/<pid>/cmdline while it waits")
        program = Watched(["kalto-wallet", "restore", "copy"] + words, d)
        program.read_until("Set a passphrase for 'copy' (empty = unencrypted): ")
        arguments = [a for a in program.command_line().split(b"\0") if a]
        assert_eq([os.path.basename(a) for a in arguments], [b"kalto-wallet", b"restore", b"copy"], "command line")
        program.expect_guarded("restore")
        phrase = " ".join(words).encode()
        left = program.writable_memory_holds([phrase[:40], "\0".join(words[:4]).encode()])
        if left:
            raise AssertionError(f"the phrase is still in the waiting program's memory: {left}")
        assert_eq(program.finish("pw\npw\n"), 0, f"restore status ({program.output!r})")
        if not program.output.endswith(f"Wallet 'copy' restored (encrypted).\n  address: {src}\n"):
            raise AssertionError(f"restore output: {program.output!r}")

        scenario("QUORIX_PASS: gone from /proc/<pid>/environ at start-up, still the passphrase the wallet uses")
        program = Watched(["kalto-wallet", "restore", "envcopy"], d, env={"QUORIX_PASS": "env-secret-7f3k"})
        program.read_until("Enter the 24-word seed phrase for 'envcopy':\n> ")
        expect_environment_free_of(program, "env-secret-7f3k", "wallet")
        program.expect_guarded("wallet at the phrase prompt")
        assert_eq(program.finish(" ".join(words) + "\n"), 0, f"restore status ({program.output!r})")
        if not program.output.endswith(f"Wallet 'envcopy' restored (encrypted).\n  address: {src}\n"):
            raise AssertionError(f"restore output: {program.output!r}")
        proc = wallet(["backup", "envcopy"], d, passphrase="env-secret-7f3k")
        assert_eq((proc.returncode, parse_backup_words(proc.stdout)), (0, words), "backup with the passphrase")

        scenario("the node: no QUORIX_PASS in its environment, no copy of it in its memory once it mines")
        wallet(["newwallet", "miner"], d, passphrase="node-secret-9q2z")
        port = framework.free_port(pair=True)
        node = Watched(["quorixd", str(port), "-", "miner", "1"], d, env={"QUORIX_PASS": "node-secret-9q2z"})
        node.read_until("mining to address")
        expect_environment_free_of(node, "node-secret-9q2z", "node")
        node.expect_guarded("node")
        left = node.writable_memory_holds([b"node-secret-9q2z"])
        if left is None:
            scenario("(not root: the node's memory cannot be searched)")
        elif left:
            raise AssertionError("the node keeps its passphrase in memory after unlocking")
        framework.stop_process(node.proc)


if __name__ == "__main__":
    framework.main([
        test_payments_to_addresses_nobody_here_has_seen,
        test_damaged_wallet_file_is_refused,
        test_secrets_stay_out_of_reach,
    ])
