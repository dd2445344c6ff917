"""kalto-wallet at a console (a pseudo-terminal): hidden passphrase prompts, the confirmation, Ctrl+C at a prompt."""
import os
import signal

import framework
from framework import scenario, scratch_dir
from wallet_util import PtyProgram, address_of, parse_backup_words, wallet

SET_PROMPT = "Set a passphrase for '{}' (empty = unencrypted): "
CONFIRM = "Confirm passphrase: "


def test_new_encrypted_wallet_at_the_console():
    with scratch_dir() as d:
        scenario("newwallet asks twice with echo off; the passphrase never appears on the screen")
        with PtyProgram(["newwallet", "dana"], d) as p:
            p.read_until(SET_PROMPT.format("dana"))
            p.type_hidden("correct horse")
            p.read_until(CONFIRM)
            p.type_hidden("correct horse")
            framework.assert_eq(p.wait(), 0, "newwallet status")
            framework.assert_eq(p.echo_on(), True, "echo restored afterwards")
        addr = address_of(d, "dana")
        framework.assert_eq(p.output, SET_PROMPT.format("dana") + "\n" + CONFIRM + "\n"
                            + f"Wallet 'dana' created (encrypted).\n  address: {addr}\n", "screen")

        scenario("backup asks for the passphrase once, hidden, then shows the phrase")
        with PtyProgram(["backup", "dana"], d) as p:
            p.read_until("Passphrase for 'dana': ")
            p.type_hidden("correct horse")
            framework.assert_eq(p.wait(), 0, "backup status")
        framework.assert_eq("correct horse" in p.output, False, "passphrase shown")
        framework.assert_eq(p.output.startswith("Passphrase for 'dana': \n\nSeed phrase for 'dana'"), True,
                            f"backup screen start: {p.output[:80]!r}")
        words = parse_backup_words(p.output)

        framework.assert_eq(len(words), 24, "word count")

        scenario("a wrong passphrase at the console gives two lines for a signing command")
        framework.assert_eq(wallet(["init"], d).returncode, 0, "init")
        with PtyProgram(["estimatefee", "dana", "1"], d) as p:
            p.read_until("Passphrase for 'dana': ")
            p.type_hidden("wrong horse")
            framework.assert_eq(p.wait(), 1, "estimatefee status")
        framework.assert_eq(p.output, "Passphrase for 'dana': \nwrong passphrase or corrupt wallet\n"
                            "no wallet 'dana'\n", "screen")


def test_confirmation_mismatch_writes_nothing():
    with scratch_dir() as d:
        for command in (["newwallet", "erin"], ["restore", "erin"] + ["abandon"] * 23 + ["art"]):
            scenario(f"{command[0]}: two different passphrases end the program with status 1 and no file")
            with PtyProgram(command, d) as p:
                p.read_until(SET_PROMPT.format("erin"))
                p.type_hidden("first-try")
                p.read_until(CONFIRM)
                p.type_hidden("first-tri")
                framework.assert_eq(p.wait(), 1, "status")
            framework.assert_eq(p.output, SET_PROMPT.format("erin") + "\n" + CONFIRM + "\n"
                                + "passphrases do not match\n", "screen")
            framework.assert_eq(os.listdir(d), [], "files after mismatch")


def test_interrupt_at_hidden_prompt_restores_echo():
    with scratch_dir() as d:
        scenario("Ctrl+C at a hidden prompt ends the program by SIGINT with the terminal echo back on")
        with PtyProgram(["newwallet", "fay"], d) as p:
            p.read_until(SET_PROMPT.format("fay"))
            framework.wait_until(lambda: not p.echo_on(), 30, "echo off at the prompt")
            p.type("\x03")
            framework.assert_eq(p.wait(), -signal.SIGINT, "ended by")
            framework.assert_eq(p.echo_on(), True, "echo after interrupt")
        framework.assert_eq(os.listdir(d), [], "files after interrupt")


if __name__ == "__main__":
    framework.main([test_new_encrypted_wallet_at_the_console, test_confirmation_mismatch_writes_nothing,
                    test_interrupt_at_hidden_prompt_restores_echo])
