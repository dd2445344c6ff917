#include <cstdio>
#include <string>

#include "wallet/process_secrets.h"
#include "wallet/wallet_file.h"
#include "wallet_app/commands.h"

namespace {

const ChainParams* g_network = nullptr;

constexpr const char* USAGE =
    "Kalto wallet\n"
    "  kalto-wallet init [force]\n"
    "  kalto-wallet newwallet <name>\n"
    "  kalto-wallet backup    <name>              (show the 24-word seed phrase)\n"
    "  kalto-wallet restore   <name> [24 words]   (recreate a wallet from its phrase)\n"
    "  kalto-wallet address   <name>\n"
    "  kalto-wallet balance   <name>\n"
    "  kalto-wallet dashboard <name>      (live panel: balance + earnings)\n"
    "  kalto-wallet transfer <from> <to-addr-or-wallet> <amount> [memo]\n"
    "  kalto-wallet send <from> <to-addr-or-wallet> <amount>\n"
    "  kalto-wallet estimatefee <from> <amount>   (preview the fee for a send)\n"
    "  kalto-wallet mine <name> [count]\n"
    "  kalto-wallet info\n";

}  // namespace

int print_usage() {
  std::fputs(USAGE, stdout);
  return 1;
}

const std::vector<CommandSpec>& command_table() {
  static const std::vector<CommandSpec> table = {
      {"init", 0, cmd_init},
      {"newwallet", 1, cmd_newwallet},
      {"backup", 1, cmd_backup},
      {"restore", 1, cmd_restore, 1},  // the phrase's words
      {"address", 1, cmd_address},
      {"balance", 1, cmd_balance},
      {"dashboard", 1, cmd_dashboard},
      {"watch", 1, cmd_dashboard},
      {"transfer", 3, cmd_transfer},
      {"send", 3, cmd_send},
      {"estimatefee", 2, cmd_estimatefee},
      {"mine", 1, cmd_mine},
      {"info", 0, cmd_info},
  };
  return table;
}

const ChainParams& wallet_network() { return g_network != nullptr ? *g_network : mainnet_params(); }

int run_wallet(const ChainParams& net, int argc, char** argv) {
  g_network = &net;
  if (argc < 2) return run_menu();
  const std::string command = argv[1];
  // Asked for, the usage text is an answer rather than a complaint.
  if (command == "--help" || command == "-h") {
    std::fputs(USAGE, stdout);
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
