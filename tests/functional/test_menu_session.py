# resource: port9333
"""kalto-wallet without arguments: the interactive menu at a console (a pseudo-terminal), its prompts, choices and
transfer dialogue, and what it does when standard input ends. The node, when one runs, listens on 9333 (RPC 9334)."""
import os
import re
import signal
import time

import framework
from framework import assert_eq, scenario, scratch_dir
from node_util import Node, wait_ports_free
from wallet_util import PtyProgram, address_of, wallet

HEADER = "======================================\n   Kalto - wallet\n======================================\n\n"
NAME_PROMPT = "Wallet name (the user you mine with): "
MENU = ("\nWallet: {}\n  [1] Dashboard  (view balance, live)\n  [2] Transfer   (send Kalto)\n"
        "  [3] Backup     (show 24-word seed phrase)\n  [q] Quit\n")
CHOOSE = "Choose: "
INVALID = "  Invalid option.\n"
TRANSFER_HEAD = "\n--- Transfer Kalto ---\n"
TO = "  To (miner name or address)   e.g. oru : "
AMOUNT = "  Amount (in Kalto)            e.g. 12.5 : "
MEMO = "  Memo (note, optional)        e.g. for Tivra PRO : "
CONFIRM = "\n  Sending {} Kalto to '{}'{}.  Confirm? (yes/no): "
CANCELLED = "  Cancelled.\n"
NO_CHAIN = "Cannot find the local chain. Start kalto.exe first (to sync).\n"


class Session:
    """Drives the menu on a pseudo-terminal and keeps the exact screen it must show: every prompt, then what was
    typed, echoed by the terminal."""

    def __init__(self, program):
        self.p = program
        self.screen = ""

    def shows(self, text):
        self.screen += text
        self.p.read_until(self.screen)

    def answer(self, prompt, line):
        self.shows(prompt)
        self.p.type(line + "\n")
        self.screen += line + "\n"




def test_menu_choices_backup_and_cancelled_transfers():
    with scratch_dir() as d:
        wallet(["newwallet", "my_miner"], d, passphrase="")
        wallet(["newwallet", "bob"], d, passphrase="")
        backup_screen = wallet(["backup", "my_miner"], d).stdout

        with PtyProgram([], d) as p:
            s = Session(p)
            s.shows(HEADER)
            scenario("an empty name asks again; blanks in the name become underscores")
            s.answer(NAME_PROMPT, "")
            s.answer(NAME_PROMPT, "my miner")
            scenario("only an exact choice counts: '1 ', '11' and an empty line are invalid")
            for bad in ("1 ", "11", "", "x"):
                s.answer(MENU.format("my_miner") + CHOOSE, bad)
                s.shows(INVALID)
            scenario("backup shows the seed phrase screen and waits for Enter")
            s.answer(MENU.format("my_miner") + CHOOSE, "3")
            s.answer(backup_screen + "\nPress Enter to continue...", "")
            scenario("transfer dialogue: no recipient, no amount, a capitalised Yes all cancel")
            s.answer(MENU.format("my_miner") + CHOOSE, "2")
            s.answer(TRANSFER_HEAD + TO, "")
            s.answer(CANCELLED + MENU.format("my_miner") + CHOOSE, "2")
            s.answer(TRANSFER_HEAD + TO, "bob")
            s.answer(AMOUNT, "")
            s.answer(CANCELLED + MENU.format("my_miner") + CHOOSE, "2")
            s.answer(TRANSFER_HEAD + TO, "bob")
            s.answer(AMOUNT, "1.5")
            s.answer(MEMO, "for Tivra PRO")
            s.answer(CONFIRM.format("1.5", "bob", " [memo: for Tivra PRO]"), "Yes")
            scenario("'d' confirms; the failing transfer prints its message and the menu comes back")
            s.answer(CANCELLED + MENU.format("my_miner") + CHOOSE, "2")
            s.answer(TRANSFER_HEAD + TO, "big bob")
            s.answer(AMOUNT, "2")
            s.answer(MEMO, "")
            s.answer(CONFIRM.format("2", "big_bob", ""), "d")
            s.shows(NO_CHAIN)
            scenario("'Q' quits with status 0")
            s.answer(MENU.format("my_miner") + CHOOSE, "Q")
            assert_eq(p.wait(), 0, "status")
            assert_eq(p.output, s.screen, "whole screen")
        assert_eq(os.path.exists(os.path.join(d, "transfers.log")), False, "transfers.log")


def test_missing_wallet_and_end_of_input():
    with scratch_dir() as d:
        scenario("a name without a wallet file: the two lines, then Press Enter to close, status 1")
        with PtyProgram([], d) as p:
            s = Session(p)
            s.answer(HEADER + NAME_PROMPT, "no body")
            s.answer("\nCannot find 'no_body.wallet' in this folder.\n"
                     "Run this program in the same folder as kalto.exe (where you created your wallet).\n"
                     "\nPress Enter to close...", "")
            assert_eq(p.wait(), 1, "status")
            assert_eq(p.output, s.screen, "whole screen")

        wallet(["newwallet", "my_miner"], d, passphrase="")
        scenario("Ctrl+D at the menu's prompt ends the program with status 1")
        with PtyProgram([], d) as p:
            s = Session(p)
            s.answer(HEADER + NAME_PROMPT, "my_miner")
            s.shows(MENU.format("my_miner") + CHOOSE)
            p.type("\x04")
            assert_eq(p.wait(), 1, "status")

        menu = MENU.format("my_miner") + CHOOSE
        cases = [
            ("", HEADER + NAME_PROMPT, 1),
            ("\n\n", HEADER + NAME_PROMPT * 3, 1),
            ("no body\n", HEADER + NAME_PROMPT + "\nCannot find 'no_body.wallet' in this folder.\n"
             "Run this program in the same folder as kalto.exe (where you created your wallet).\n"
             "\nPress Enter to close...", 1),
            ("my miner\n", HEADER + NAME_PROMPT + menu, 1),
            ("my miner\n2\n", HEADER + NAME_PROMPT + menu + TRANSFER_HEAD + TO, 1),
            ("my miner\n2\nbob\n", HEADER + NAME_PROMPT + menu + TRANSFER_HEAD + TO + AMOUNT, 1),
            ("my miner\n2\nbob\n1\n", HEADER + NAME_PROMPT + menu + TRANSFER_HEAD + TO + AMOUNT + MEMO, 1),
            ("my miner\n2\nbob\n1\n\n",
             HEADER + NAME_PROMPT + menu + TRANSFER_HEAD + TO + AMOUNT + MEMO + CONFIRM.format("1", "bob", ""), 1),
            ("my miner\n3\n", HEADER + NAME_PROMPT + menu + wallet(["backup", "my_miner"], d).stdout
             + "\nPress Enter to continue...", 1),
            # A last line without its line end is still a line.
            ("my miner\nq", HEADER + NAME_PROMPT + menu, 0),
        ]
        for given, screen, status in cases:
            scenario(f"standard input {given!r} ends with status {status}")
            proc = framework.run(["kalto-wallet"], d, input=given, timeout=60)
            assert_eq(proc.stdout, screen, "screen")
            assert_eq(proc.returncode, status, "status")


def test_confirmed_transfer_and_dashboard_from_the_menu():
    with scratch_dir() as d:
        wallet(["newwallet", "alice"], d, passphrase="")
        wallet(["newwallet", "bob"], d, passphrase="")
        bob = address_of(d, "bob")
        wait_ports_free()
        node = Node(d, port=9333, wallet="alice", threads=1)
        node.start()
        node.wait_for_height(11, timeout=400)

        with PtyProgram([], d) as p:
            s = Session(p)
            s.answer(HEADER + NAME_PROMPT, "alice")
            scenario("a confirmed transfer from the menu sends the payment and returns to the menu")
            s.answer(MENU.format("alice") + CHOOSE, "2")
            s.answer(TRANSFER_HEAD + TO, "bob")
            s.answer(AMOUNT, "3")
            s.answer(MEMO, "tea money")
            before = time.strftime("%Y-%m-%d %H:%M")
            s.answer(CONFIRM.format("3", "bob", " [memo: tea money]"), "yes")
            s.shows("\n\033[32mTransfer sent to the network!\033[0m\n"
                    f"  to     : bob ({bob[:16]}...)\n  amount : 3.00000000 Kalto   (fee ")
            # The first menu is already on the screen; wait for the one drawn after the receipt.
            p.read_until(MENU.format("alice") + CHOOSE, since=len(s.screen))
            rest = p.output[len(s.screen):]
            m = re.fullmatch(r"\d+\.\d{8}, change \d+\.\d{8}\)\n"
                             + re.escape("  memo   : tea money   (local note, saved in transfers.log)\n")
                             + r"  tx     : ([0-9a-f]{64})\n"
                             + re.escape("  Confirms in the next block (~5 min).\n" + MENU.format("alice") + CHOOSE),
                             rest)
            if not m:
                raise AssertionError(f"receipt and menu: {rest!r}")
            after = time.strftime("%Y-%m-%d %H:%M")
            with open(os.path.join(d, "transfers.log")) as f:
                line = f.read()
            if line not in {f"{when} | to bob ({bob[:12]}...) | 3.00000000 Kalto | memo: tea money | tx "
                            f"{m.group(1)[:16]}\n" for when in {before, after}}:
                raise AssertionError(f"transfers.log: {line!r}")
            framework.wait_until(lambda: m.group(1) in node.rpc("getutxos " + bob), 400, "bob's coin on the node")

            scenario("choice 1 opens the live panel, which Ctrl+C ends with the terminal attributes reset")
            s.screen = p.output
            p.type("1\n")
            s.screen += "1\n"
            s.shows("Wallet 'alice' - live dashboard (Ctrl+C to exit)\n\n\033[2K\033[1m  Kalto wallet: alice\033[0m   "
                    "\033[32mlive (node running)\033[0m   no connections\n")
            p.type("\x03")
            assert_eq(p.wait(), -signal.SIGINT, "ended by")
            if not p.output.endswith("\033[0m\033[?25h"):
                raise AssertionError(f"terminal not reset at the end: {p.output[-80:]!r}")
        node.stop()


if __name__ == "__main__":
    framework.main([test_menu_choices_backup_and_cancelled_transfers, test_missing_wallet_and_end_of_input,
                    test_confirmed_transfer_and_dashboard_from_the_menu])
