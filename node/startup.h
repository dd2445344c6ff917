// The node program: its command line and the start-up sequence that takes the folder, binds the peer port, loads
// the files, starts the threads and idles while the node runs. Returns the process's exit status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

constexpr const char* NODE_USAGE = "usage: quorixd <listen_port> [peer_host:port,...|-] [mine_wallet] [threads]\n";

// The RPC port is listen_port + 1, so the highest listen port leaves room for it.
constexpr uint64_t MAX_LISTEN_PORT = 65534;
// More miner threads than this is a typing mistake, not a machine.
constexpr uint64_t MAX_MINER_THREADS = 1024;

struct NodeArgs {
  uint16_t listen_port = 0;
  std::string peer_list = "-";
  std::string mine_wallet;
  uint64_t threads = 1;
};

// What the command line asks for. Only Run carries meaningful args.
struct NodeCommand {
  enum class Action { Run, Usage, Help, Version };
  Action action = Action::Usage;
  NodeArgs args;
};

// Usage when the listen port is missing or any given argument is malformed: the listen port must be a decimal
// number from 1 to MAX_LISTEN_PORT, the threads a decimal number from 1 to MAX_MINER_THREADS (digits only: no sign,
// blank or trailing text), and each non-empty piece of the peer list "host:port" with a non-empty host and a
// decimal port from 1 to 65535 ("-" and "" mean no peers). Help for a first argument "--help" or "-h", Version for
// "--version". Arguments after the fourth are ignored.
[[nodiscard]] NodeCommand parse_node_args(const std::vector<std::string>& args);

// The pieces of the peer-list argument ("-" and "" mean none; empty pieces are skipped). Checks nothing else.
std::vector<std::string> split_peer_list(const std::string& list);

// "chain.dat.corrupt", or the first of "chain.dat.corrupt.1", ".2", ... that does not exist yet.
std::string free_corrupt_name(const std::string& file);

// Start-up and main loop of quorixd; args excludes the program name. Prints the usage and returns 1 for a malformed
// command line before anything is created; returns 1 when the folder lock cannot be taken, the peer port cannot be
// listened on or chain.dat cannot be moved aside, each after one log line saying why. QUORIX_PASS is moved out of
// the environment first thing (take_environment_secret) and the copy wiped once the mining wallet is open; a
// wallet whose stored public key is not its seed's is logged as damaged and not mined to.
// Otherwise runs until SIGINT or SIGTERM (node/stop_signals.h: a second one during the stop ends the process at
// once): then clears running, wakes and joins every thread, writes what waits (chain.dat and mempool.dat if a write
// failed before, the state-file snapshots of the tip, peers.dat if the book changed), logs "stopped at height <N>"
// and returns 0.
int run_node(const std::vector<std::string>& args);
