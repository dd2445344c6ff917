// The interactive menu that kalto-wallet runs without arguments: the wallet name once, then the live panel, a guided
// transfer or the seed-phrase backup. End of standard input at any of its prompts ends the program with status 1.
#pragma once

#include <optional>
#include <string>

// Prints prompt (no line end), flushes, and reads one line with echo on, without its line end. Nothing when
// standard input has ended before a single character was read.
[[nodiscard]] std::optional<std::string> prompt_line(const std::string& prompt);

// Names and recipients are typed at a console where a blank is easy to type but not part of any wallet name.
std::string blanks_to_underscores(std::string text);

enum class MenuChoice { Dashboard, Transfer, Backup, Quit, Invalid };

// The whole line must be exactly "1", "2", "3", "q" or "Q"; anything else, blanks included, is Invalid.
MenuChoice menu_choice(const std::string& line);

// Exactly "yes", "y", "da" or "d", lower case only, sends the payment.
[[nodiscard]] bool confirms_transfer(const std::string& answer);

// Asks for recipient, amount and memo, asks for confirmation and runs the transfer command for the wallet name.
// An amount that does not read in full is refused with "Invalid amount." before any memo or confirmation. A payee
// typed as an address that nobody here has seen gets never_seen_note, indented by two blanks, on the line right
// before the question (and not again from the transfer).
// Returns false only when standard input ended, so the caller can end the program.
[[nodiscard]] bool transfer_dialogue(const std::string& name);

// int run_menu() is declared with the commands in commands.h.
