/*
 * Turns the program's arguments into one command run and an exit status. A single static table
 * drives both the lookup and the usage text, so an entry added there is dispatched and documented
 * together. The chosen network is recorded before anything else runs, and the commands and the
 * menu read it back through wallet_network().
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "wallet/process_secrets.h"
#include "wallet/wallet_file.h"
#include "wallet_app/commands.h"

namespace {

// Holds a pointer, not a copy: the ChainParams given to run_wallet must outlive every
// wallet_network() call.
const ChainParams* g_network = nullptr;

constexpr std::string_view USAGE_LINE_START = "  kalto-wallet ";

}  // namespace

// Built on the first call and kept for the life of the process, so references into it stay valid.
// Entry order is also the order of the usage lines.
const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {.name = "init", .arguments = "[force]", .help = "", .required = 0, .run = cmd_init},
      {.name = "newwallet", .arguments = "<name>", .help = "", .required = 1, .run = cmd_newwallet},
      {.name = "backup", .arguments = "<name>", .help = "show the 24-word seed phrase", .required = 1,
       .run = cmd_backup, .name_width = 9},
      {.name = "restore", .arguments = "<name> [24 words]", .help = "recreate a wallet from its phrase", .required = 1,
       .run = cmd_restore, .secret_from = 1 /* the phrase's words */, .name_width = 9},
      {.name = "address", .arguments = "<name>", .help = "", .required = 1, .run = cmd_address, .name_width = 9},
      {.name = "balance", .arguments = "<name>", .help = "", .required = 1, .run = cmd_balance, .name_width = 9},
      {.name = "dashboard", .arguments = "<name>", .help = "live panel: balance + earnings", .required = 1,
       .run = cmd_dashboard, .name_width = 9, .help_column = 37},
      {.name = "watch", .arguments = "<name>", .help = "the same as dashboard", .required = 1, .run = cmd_dashboard,
       .name_width = 9, .help_column = 37},
      {.name = "transfer", .arguments = "<from> <to-addr-or-wallet> <amount> [memo]", .help = "", .required = 3,
       .run = cmd_transfer},
      {.name = "send", .arguments = "<from> <to-addr-or-wallet> <amount>", .help = "", .required = 3, .run = cmd_send},
      {.name = "estimatefee", .arguments = "<from> <amount>", .help = "preview the fee for a send", .required = 2,
       .run = cmd_estimatefee},
      {.name = "mine", .arguments = "<name> [count]", .help = "", .required = 1, .run = cmd_mine},
      {.name = "info", .arguments = "", .help = "", .required = 0, .run = cmd_info},
  };
  return table;
}

const std::string& usage_text() {
  static const std::string text = [] {
    std::string s = "Kalto wallet\n";
    for (const CommandSpec& c : command_table()) {
      std::string line = std::string(USAGE_LINE_START) + c.name;
      if (*c.arguments != '\0') {
        // The max lets resize only pad, never cut a name longer than its column.
        line.resize(std::max(line.size(), USAGE_LINE_START.size() + c.name_width), ' ');
        line += std::string(" ") + c.arguments;
      }
      if (*c.help != '\0') {
        // Leaves at least three blanks before the help. For watch, 15 characters of prefix padded
        // by 9 give 24, a blank and "<name>" make 31, and max(34, 37) starts the help at offset
        // 37.
        line.resize(std::max(line.size() + 3, c.help_column), ' ');
        line += std::string("(") + c.help + ")";
      }
      s += line + "\n";
    }
    return s;
  }();
  return text;
}

// The 1 becomes the exit status for an unknown command or too few arguments.
int print_usage() {
  std::fputs(usage_text().c_str(), stdout);
  return 1;
}

// Falls back to mainnet until run_wallet has stored a network.
const ChainParams& wallet_network() { return g_network != nullptr ? *g_network : mainnet_params(); }

int run_wallet(const ChainParams& net, int argc, char** argv) {
  g_network = &net;
  if (argc < 2) return run_menu();
  const std::string command = argv[1];
  // Asked for, the usage text is an answer rather than a complaint.
  if (command == "--help" || command == "-h") {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  }
  if (command == "--version") {
    std::fputs("kalto-wallet " KALTO_VERSION "\n", stdout);
    return 0;
  }
  // Copied before the scrubbing below, so the command still receives its secret words; restore's
  // secret_from of 1 spares the wallet name and starts at argv[3].
  Args args(argv + 2, argv + argc);
  for (const CommandSpec& entry : command_table()) {
    if (command != entry.name) continue;
    // Only a minimum is checked; surplus arguments reach the command.
    if (args.size() < entry.required) return print_usage();
    // Any user of the machine can read a process's arguments while it runs (ps); secret ones are taken out of
    // them before the command does anything, and the copies are wiped once it is done.
    for (size_t i = entry.secret_from; i < args.size(); ++i) scrub_argument(argv[2 + i]);
    int status = entry.run(args);
    for (size_t i = entry.secret_from; i < args.size(); ++i) wipe_string(args[i]);
    std::fflush(stdout);
    return status;
  }
  return print_usage();
}
