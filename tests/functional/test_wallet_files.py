"""kalto-wallet's wallet-file commands on regtest: newwallet, address, backup, restore, and the usage text."""
import os
import stat

import framework
from framework import scenario, scratch_dir
from wallet_util import USAGE, address_of, expect, parse_backup_words, read_file, wallet

WRONG = "wrong passphrase or corrupt wallet\n"


def created(name, address, encrypted):
    kind = " (encrypted)" if encrypted else " (UNENCRYPTED - anyone with the file can spend it)"
    return f"Wallet '{name}' created{kind}.\n  address: {address}\n"


def test_usage_errors():
    with scratch_dir() as d:
        scenario("unknown commands, wrong case and too few arguments print the usage text with status 1")
        cases = [["nosuch"], ["Address", "a"], ["INFO"], ["newwallet"], ["backup"], ["restore"], ["address"],
                 ["balance"], ["dashboard"], ["watch"], ["transfer", "a", "b"], ["send", "a", "b"],
                 ["estimatefee", "a"], ["mine"]]
        for args in cases:
            expect(wallet(args, d), USAGE, 1, " ".join(args))
        framework.assert_eq(os.listdir(d), [], "files left by usage errors")


def test_newwallet_and_address():
    with scratch_dir() as d:
        scenario("plain wallet: QUORIX_PASS set but empty means no passphrase and no prompt")
        proc = wallet(["newwallet", "alice"], d, passphrase="")
        addr = address_of(d, "alice")
        expect(proc, created("alice", addr, False), 0, "newwallet plain")
        framework.assert_eq(len(addr), 64, "address length")
        framework.assert_eq(len(read_file(os.path.join(d, "alice.wallet"))), 32, "plain file size")

        scenario("encrypted wallet from QUORIX_PASS: 129 bytes, magic and version, private to its owner")
        proc = wallet(["newwallet", "bob"], d, passphrase="s3cret pass")
        bob = read_file(os.path.join(d, "bob.wallet"))
        expect(proc, created("bob", address_of(d, "bob"), True), 0, "newwallet encrypted")
        framework.assert_eq((len(bob), bob[:5]), (129, b"QXWE\x01"), "encrypted file head")
        for name in ("alice.wallet", "bob.wallet"):
            framework.assert_eq(stat.S_IMODE(os.stat(os.path.join(d, name)).st_mode), 0o600, f"mode of {name}")
        framework.assert_eq(sorted(os.listdir(d)), ["alice.wallet", "bob.wallet"], "folder contents")

        scenario("an existing wallet is never replaced, whatever the passphrase")
        expect(wallet(["newwallet", "bob"], d, passphrase=""), "wallet 'bob' already exists\n", 1)
        framework.assert_eq(read_file(os.path.join(d, "bob.wallet")), bob, "bob.wallet after refusal")

        scenario("address needs no passphrase; a missing or unreadable wallet is reported")
        framework.assert_eq(address_of(d, "bob") != address_of(d, "alice"), True, "distinct addresses")
        expect(wallet(["address", "carol"], d), "no wallet 'carol'\n", 1)
        with open(os.path.join(d, "short.wallet"), "wb") as f:
            f.write(b"\0" * 33)
        expect(wallet(["address", "short"], d), "no wallet 'short'\n", 1)


def test_backup_and_restore():
    with scratch_dir() as d:
        wallet(["newwallet", "enc"], d, passphrase="pw1")
        enc_addr = address_of(d, "enc")

        scenario("backup shows the 24 words in rows of four, 14 characters per entry")
        proc = wallet(["backup", "enc"], d, passphrase="pw1")
        framework.assert_eq(proc.returncode, 0, "backup status")
        words = parse_backup_words(proc.stdout)
        rows = ["".join(f"{n:2d}. {words[n - 1]:<10s}" for n in range(r, r + 4)) for r in range(1, 25, 4)]
        screen = ("\nSeed phrase for 'enc' (24 words) - WRITE THESE DOWN, KEEP THEM SECRET:\n\n"
                  + "\n".join(rows) + "\n"
                  + "\nAnyone with these 24 words can spend your coins. Store them offline, never online.\n"
                  + "Recover later with:  kalto-wallet restore enc\n")
        framework.assert_eq(proc.stdout, screen, "backup screen")

        scenario("backup with a wrong passphrase shows one line; of a missing wallet, nothing")
        expect(wallet(["backup", "enc"], d, passphrase="pw2"), WRONG, 1, "backup wrong passphrase")
        expect(wallet(["backup", "enc"], d, passphrase=""), WRONG, 1, "backup empty passphrase")
        expect(wallet(["backup", "ghost"], d), "", 1, "backup missing")

        scenario("restore from the words, on the command line, gives the same address under any passphrase")
        proc = wallet(["restore", "copy"] + [w.upper() for w in words], d, passphrase="")
        expect(proc, f"Wallet 'copy' restored (UNENCRYPTED).\n  address: {enc_addr}\n", 0, "restore args")
        proc = wallet(["restore", "copy2"], d, passphrase="other", input="  " + "\t ".join(words) + "\n")
        expect(proc, "Enter the 24-word seed phrase for 'copy2':\n> "
               f"Wallet 'copy2' restored (encrypted).\n  address: {enc_addr}\n", 0, "restore prompt")
        framework.assert_eq(len(read_file(os.path.join(d, "copy2.wallet"))), 129, "restored encrypted size")

        scenario("restore refuses an existing wallet before asking anything")
        expect(wallet(["restore", "enc"] + words, d, passphrase=""),
               "wallet 'enc' already exists - refusing to overwrite. Delete 'enc.wallet' first if you really "
               "mean to.\n", 1)

        scenario("bad phrases write nothing")
        bad = "Invalid seed phrase (wrong words, wrong count, or checksum/typo). Nothing written.\n"
        zero = ["abandon"] * 23 + ["art"]  # the all-zero seed
        for what, phrase in [("23 words", zero[:23]), ("25 words", zero + ["art"]), ("prefix", ["aban"] + zero[1:]),
                             ("checksum", ["abandon"] * 24), ("unknown word", zero[:23] + ["zzz"])]:
            expect(wallet(["restore", "bad"] + phrase, d, passphrase=""), bad, 1, what)
        expect(wallet(["restore", "bad"], d, passphrase="", input="\n"),
               "Enter the 24-word seed phrase for 'bad':\n> " + bad, 1, "empty line")
        framework.assert_eq(os.path.exists(os.path.join(d, "bad.wallet")), False, "bad.wallet written")

        scenario("backup of a plain wallet asks nothing, even with QUORIX_PASS set")
        proc = wallet(["backup", "copy"], d, passphrase="ignored")
        framework.assert_eq(parse_backup_words(proc.stdout), words, "plain backup words")


if __name__ == "__main__":
    framework.main([test_usage_errors, test_newwallet_and_address, test_backup_and_restore])
