// The node program: its command line and the start-up sequence that loads the files, starts the threads and idles
// until the listener gives up. Returns the process's exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr const char* NODE_USAGE = "usage: quorixd <listen_port> [peer_host:port,...|-] [mine_wallet] [threads]\n";

struct NodeArgs {
  uint16_t listen_port = 0;
  std::string peer_list = "-";
  std::string mine_wallet;
  uint64_t threads = 1;
};

// nullopt when the listen port is missing. Numbers are read like atol; the port is cut to 16 bits and a thread
// count below 1 counts as 1.
std::optional<NodeArgs> parse_node_args(const std::vector<std::string>& args);

// The pieces of the peer-list argument ("-" and "" mean none; empty pieces are skipped).
std::vector<std::string> split_peer_list(const std::string& list);

// "chain.dat.corrupt", or the first of "chain.dat.corrupt.1", ".2", ... that does not exist yet.
std::string free_corrupt_name(const std::string& file);

// Start-up and main loop of quorixd; args excludes the program name.
int run_node(const std::vector<std::string>& args);
