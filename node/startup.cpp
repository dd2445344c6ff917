#include "node/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <system_error>
#include <thread>

#include "chain/files.h"
#include "chain/params.h"
#include "crypto/bytes.h"
#include "node/addr_book.h"
#include "node/connections.h"
#include "node/log.h"
#include "node/miner.h"
#include "node/node_state.h"
#include "node/rpc_server.h"
#include "wallet/node_lock.h"
#include "wallet/wallet_file.h"

std::optional<NodeArgs> parse_node_args(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  NodeArgs a;
  a.listen_port = static_cast<uint16_t>(parse_atol(args[0].c_str()));
  if (args.size() > 1) a.peer_list = args[1];
  if (args.size() > 2) a.mine_wallet = args[2];
  if (args.size() > 3) {
    long t = parse_atol(args[3].c_str());
    a.threads = t < 1 ? 1 : static_cast<uint64_t>(t);
  }
  return a;
}

std::vector<std::string> split_peer_list(const std::string& list) {
  std::vector<std::string> out;
  if (list == "-") return out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string::npos) comma = list.size();
    if (comma > start) out.push_back(list.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

namespace {

bool path_exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Loads chain.dat, or starts a genesis-only chain. An existing file that does not load is moved aside first, never
// overwritten: it may be the only copy of a long chain that a newer build or a repair can still read.
bool load_or_create_chain(NodeState& state) {
  if (load_chain(CHAIN_FILE, &state.chain)) return true;
  if (path_exists(CHAIN_FILE)) {
    std::string kept = free_corrupt_name(CHAIN_FILE);
    if (std::rename(CHAIN_FILE, kept.c_str()) != 0) {
      log_line("chain.dat is unreadable and cannot be moved aside -> exiting");
      return false;
    }
    log_line("chain.dat is unreadable, kept as " + kept + "; starting a fresh chain");
  }
  // A failed load leaves the genesis-only chain NodeState started with.
  save_chain(CHAIN_FILE, state.chain);
  return true;
}

}  // namespace

std::string free_corrupt_name(const std::string& file) {
  std::string base = file + ".corrupt";
  if (!path_exists(base)) return base;
  for (unsigned i = 1;; ++i) {
    std::string name = base + "." + std::to_string(i);
    if (!path_exists(name)) return name;
  }
}

int run_node(const std::vector<std::string>& args) {
  std::optional<NodeArgs> parsed = parse_node_args(args);
  if (!parsed) {
    std::fputs(NODE_USAGE, stdout);
    return 1;
  }
  select_network();
  const NodeArgs& a = *parsed;
  const char* pass_env = std::getenv("QUORIX_PASS");
  const std::string passphrase = pass_env ? pass_env : "";

  // Lives until the process ends: threads are detached and never joined, so the state must outlast them.
  NodeState& state = *new NodeState();
  state.listen_port = a.listen_port;
  state.start_time = calendar_now();
  {
    std::random_device device;
    std::mt19937_64 engine(device());
    state.local_nonce = engine();
  }
  // A peer that hangs up must cost a failed write, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  log_line("network: " + state.params.name);

  // Another node (or the wallet's offline writers) in this folder would replace our chain files under us.
  static std::unique_ptr<NodeLock> folder_lock = NodeLock::acquire(NODE_LOCK_FILE);
  if (!folder_lock) {
    log_line("another node is running in this folder (node.lock is held)");
    return 1;
  }

  if (!load_or_create_chain(state)) return 1;
  load_mempool(MEMPOOL_FILE, &state.mempool, state.chain.utxo, state.chain.blocks.size());
  load_peers_file(state);
  log_line("node up at height " + std::to_string(state.chain.tip_height()) + ", genesis " +
           hash_hex(state.chain.ids.front()).substr(0, 16));

  for (const std::string& seed : state.params.seeds) add_address(state, seed);
  for (const std::string& peer : split_peer_list(a.peer_list)) add_address(state, peer);

  std::thread(listener_thread, std::ref(state), state.listen_port).detach();
  std::thread(connection_manager_thread, std::ref(state)).detach();
  start_rpc_server(state, static_cast<uint16_t>(state.listen_port + 1));

  if (!a.mine_wallet.empty()) {
    Seed seed{};
    if (unlock_wallet(wallet_file_name(a.mine_wallet), passphrase, &seed)) {
      Wallet wallet(seed);
      secure_wipe(seed.data(), seed.size());
      const std::array<uint8_t, 32> address = wallet.address();
      // Only the address reaches the miner threads; the seed stays here and is wiped with `wallet`.
      for (uint64_t i = 0; i < a.threads; ++i) {
        try {
          std::thread(miner_thread, std::ref(state), address, i, a.threads).detach();
        } catch (const std::system_error&) {
          // A thread count beyond what the system grants mines with the threads it got.
          log_line("cannot start miner thread " + std::to_string(i) + " -> mining with " + std::to_string(i));
          break;
        }
      }
    } else {
      log_line("cannot unlock wallet '" + a.mine_wallet + "' (wrong passphrase?) -> not mining");
    }
  }

  while (state.running) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  }
  return 0;
}
