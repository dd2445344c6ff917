// The kalto-wallet command line: one command per run, dispatched through one table, each returning the program's
// exit status (0 success, 1 any failure or usage error). All output goes to standard output.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "chain/chainstate.h"
#include "chain/params.h"

// Everything main does after choosing the network: installs net as wallet_network(), then runs the menu without
// arguments, else the command in argv[1]. "--help" or "-h" prints the usage text and "--version" the line
// "kalto-wallet <version>", each with status 0. net must outlive the run (mainnet_params() and regtest_params() do).
// A command's secret arguments (CommandSpec::secret_from) are overwritten in argv itself, so argv must be main's.
int run_wallet(const ChainParams& net, int argc, char** argv);

// The network every command works on: the one given to run_wallet, mainnet before that.
const ChainParams& wallet_network();

// The usage text: a title line, then one line per command of command_table() in its order, "  kalto-wallet",
// the name and the arguments, and the help in parentheses at one column shared by every command that has one.
const std::string& usage_text();
// Prints the usage text; returns 1.
int print_usage();

// Arguments after the command name; each handler may rely on having at least `required` of them.
using Args = std::vector<std::string>;
using CommandHandler = int (*)(const Args& args);

struct CommandSpec {
  const char* name;
  // As the usage shows them: <required> ones first, then [optional] ones; empty when the command takes none.
  const char* arguments;
  // One short line for the usage; empty for commands the name and arguments explain.
  const char* help;
  size_t required;
  CommandHandler run;
  // Arguments from this index on are secrets: run_wallet overwrites them in the process's argument memory before
  // the handler runs and wipes the handler's copies after it.
  size_t secret_from = SIZE_MAX;
  // The usage line's layout, kept as users and scripts have always seen it: the name padded to this width (0: one
  // space after it), and the help starting at this column.
  size_t name_width = 0;
  size_t help_column = 45;
};

// Every command, as looked up by run_wallet (exact, case-sensitive names).
const std::vector<CommandSpec>& command_table();

// Wallet files.
int cmd_newwallet(const Args& args);
int cmd_backup(const Args& args);
int cmd_restore(const Args& args);
int cmd_address(const Args& args);

// Offline work on chain.dat and mempool.dat in the working directory. "init force" first renames an existing
// chain.dat to the first free name of chain.dat.old, chain.dat.old.1, ... and writes nothing when that fails.
int cmd_init(const Args& args);
int cmd_balance(const Args& args);
// send gives a never-seen payee the same note as transfer, before it writes mempool.dat.
int cmd_send(const Args& args);
int cmd_estimatefee(const Args& args);
// SIGINT or SIGTERM while mining drops the unfinished block, saves the ones found like a finished run (without
// the balance line) and ends the program by that signal. At a terminal a long search shows its progress.
int cmd_mine(const Args& args);
int cmd_info(const Args& args);

// Work with a running node, and the interactive menu (node_commands.cpp).
// A payee typed as 64 hex digits that no local wallet has and the chain never paid (payee_never_seen) gets
// never_seen_note on standard error just before the payment goes out; the payment still goes out.
int cmd_transfer(const Args& args);
// The transfer command itself; note_never_seen false leaves the note out (the menu shows it before its question).
int run_transfer(const std::string& from, const std::string& to, const std::string& amount_text,
                 const std::string& memo, bool note_never_seen);
// chain.dat into *chain, tried three times 250 ms apart, as a node may be replacing it at that moment.
[[nodiscard]] bool load_chain_with_retries(ChainState* chain);
// chain.dat of the working directory into *chain, taking the coins and the block index from the node's state files
// beside it where they still describe it (chain/state_files.h), so a long chain loads without replaying its
// transactions; the state files are only read, never written. False when chain.dat does not load.
[[nodiscard]] bool load_local_chain(ChainState* chain);
int cmd_dashboard(const Args& args);
int run_menu();
