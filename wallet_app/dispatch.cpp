#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

#include "wallet/process_secrets.h"
#include "wallet/wallet_file.h"
#include "wallet_app/commands.h"

namespace {

const ChainParams* g_network = nullptr;

constexpr std::string_view USAGE_LINE_START = "  kalto-wallet ";

// A command's name and arguments as its usage line shows them.
std::string usage_left(const CommandSpec& c) {
  std::string left = c.name;
  if (*c.arguments != '\0') left += std::string(" ") + c.arguments;
  return left;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"init", "[force]", "", 0, cmd_init},
      {"newwallet", "<name>", "", 1, cmd_newwallet},
      {"backup", "<name>", "show the 24-word seed phrase", 1, cmd_backup},
      {"restore", "<name> [24 words]", "recreate a wallet from its phrase", 1, cmd_restore, 1},  // the phrase's words
      {"address", "<name>", "", 1, cmd_address},
      {"balance", "<name>", "", 1, cmd_balance},
      {"dashboard", "<name>", "live panel: balance + earnings", 1, cmd_dashboard},
      {"watch", "<name>", "the same as dashboard", 1, cmd_dashboard},
      {"transfer", "<from> <to-addr-or-wallet> <amount> [memo]", "", 3, cmd_transfer},
      {"send", "<from> <to-addr-or-wallet> <amount>", "", 3, cmd_send},
      {"estimatefee", "<from> <amount>", "preview the fee for a send", 2, cmd_estimatefee},
      {"mine", "<name> [count]", "", 1, cmd_mine},
      {"info", "", "", 0, cmd_info},
  };
  return table;
}

const std::string& usage_text() {
  static const std::string text = [] {
    // The helps read as one column, three spaces past the longest line that has one; a line without a help is not
    // padded (transfer's arguments reach past the column).
    size_t help_column = 0;
    for (const CommandSpec& c : command_table()) {
      if (*c.help != '\0') help_column = std::max(help_column, USAGE_LINE_START.size() + usage_left(c).size() + 3);
    }
    std::string s = "Kalto wallet\n";
    for (const CommandSpec& c : command_table()) {
      std::string line = std::string(USAGE_LINE_START) + usage_left(c);
      if (*c.help != '\0') {
        line.resize(help_column, ' ');
        line += std::string("(") + c.help + ")";
      }
      s += line + "\n";
    }
    return s;
  }();
  return text;
}

int print_usage() {
  std::fputs(usage_text().c_str(), stdout);
  return 1;
}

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
  Args args(argv + 2, argv + argc);
  for (const CommandSpec& entry : command_table()) {
    if (command != entry.name) continue;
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
