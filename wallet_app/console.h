// The wallet program's terminal input: plain and hidden lines, passphrase prompts, and the two steps that wrap a
// wallet file in them (unlock after asking, write after asking). Holds the process-wide terminal state while echo
// is off. Only the prompts, "passphrases do not match" (which ends the program) and "wrong passphrase or corrupt
// wallet" are printed here.
#pragma once

#include <string>

#include "wallet/wallet_file.h"

// One line of standard input without its line end, echo switched off while a terminal is read (restored also if
// the program is interrupted). Reads plainly when standard input is not a terminal. End of input gives "".
std::string read_hidden_line();

// One line of standard input without its line end, read as typed (echo unchanged). End of input gives "".
std::string read_line();

// QUORIX_PASS when set (even empty), silently; otherwise prompts and reads a hidden line, and with confirm asks a
// second time. A mismatch prints "passphrases do not match\n" and ends the program with status 1.
std::string read_passphrase(const std::string& prompt, bool confirm);

// Unlocks the named wallet, asking for the passphrase of an encrypted file. A missing or unreadable file fails
// silently; a failed unlock prints "wrong passphrase or corrupt wallet\n". Callers add their own message.
bool open_wallet(const std::string& name, Wallet* wallet);

// Asks for a new passphrase (confirmed) and writes the seed under wallet_file_name(name). *encrypted tells whether
// a non-empty passphrase was chosen. Callers refuse an existing file before calling.
bool create_wallet_file(const std::string& name, const Seed& seed, bool* encrypted);
