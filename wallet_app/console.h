// The wallet program's terminal input: plain and hidden lines, passphrase prompts, and the two steps that wrap a
// wallet file in them (unlock after asking, write after asking). Holds the process-wide terminal state while echo
// is off, and the passphrase taken from QUORIX_PASS. Only the prompts, "passphrases do not match" (which ends the
// program), "wrong passphrase or corrupt wallet" and the refusal of a damaged wallet file are printed here.
// Every line is read byte by byte from the descriptor, never through the C library's buffer, so what was typed
// exists only in the strings handed back (which the callers wipe), and all readers share one input.
#pragma once

#include <string>

#include "wallet/wallet_file.h"

// One line of standard input without its line end, echo switched off while a terminal is read (restored also if
// the program is interrupted). Reads plainly when standard input is not a terminal. End of input gives "".
std::string read_hidden_line();

// One line of standard input without its line end, read as typed (echo unchanged). End of input gives "".
std::string read_line();

// The same into *line (its old content wiped first); false when input ended before a single byte was read. A last
// line without its line end is still a line.
[[nodiscard]] bool read_input_line(std::string* line);

// Moves QUORIX_PASS out of the environment into the program's own memory (take_environment_secret), where
// read_passphrase finds it. main calls it at start-up; read_passphrase calls it again, so a value set later still
// counts (and replaces the one kept).
void take_passphrase_from_environment();

// QUORIX_PASS when it was set (even empty), silently; otherwise prompts and reads a hidden line, and with confirm
// asks a second time. A mismatch prints "passphrases do not match\n" and ends the program with status 1.
std::string read_passphrase(const std::string& prompt, bool confirm);

// Unlocks the named wallet, asking for the passphrase of an encrypted file. A missing or unreadable file fails
// silently; a failed unlock prints "wrong passphrase or corrupt wallet\n". A file whose stored public key is not its
// seed's (open_wallet_file's Damaged) prints "'<name>.wallet' is damaged: ..." and fails, unless show_damaged is set:
// backup, the one command that repairs it (it shows the phrase to restore from), then opens it after the message.
// Callers add their own message.
[[nodiscard]] bool open_wallet(const std::string& name, Wallet* wallet, bool show_damaged = false);

// Asks for a new passphrase (confirmed) and writes the seed under wallet_file_name(name). *encrypted tells whether
// a non-empty passphrase was chosen. Callers refuse an existing file before calling.
[[nodiscard]] bool create_wallet_file(const std::string& name, const Seed& seed, bool* encrypted);
