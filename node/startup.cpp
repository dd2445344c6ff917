#include "node/startup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
#include "node/addr_book.h"
#include "node/connections.h"
#include "node/log.h"
#include "node/miner.h"
#include "node/node_state.h"
#include "node/rpc_server.h"
#include "node/stop_signals.h"
#include "util/text.h"
#include "wallet/node_lock.h"
#include "wallet/process_secrets.h"
#include "wallet/wallet_file.h"

namespace {

bool peer_ok(const std::string& peer) {
  const size_t colon = peer.find(':');
  return colon != std::string::npos && colon > 0 &&
         read_decimal(std::string_view(peer).substr(colon + 1), 1, 65535).has_value();
}

}  // namespace

NodeCommand parse_node_args(const std::vector<std::string>& args) {
  NodeCommand cmd;
  if (args.empty()) return cmd;
  if (args[0] == "--help" || args[0] == "-h") {
    cmd.action = NodeCommand::Action::Help;
    return cmd;
  }
  if (args[0] == "--version") {
    cmd.action = NodeCommand::Action::Version;
    return cmd;
  }
  NodeArgs& a = cmd.args;
  // Digits only: atol would quietly read " 9333" or "12x" as some other port than the user meant.
  const std::optional<uint64_t> port = read_decimal(args[0], 1, MAX_LISTEN_PORT);
  if (!port) return cmd;
  a.listen_port = static_cast<uint16_t>(*port);
  if (args.size() > 1) {
    a.peer_list = args[1];
    for (const std::string& peer : split_peer_list(a.peer_list)) {
      if (!peer_ok(peer)) return cmd;
    }
  }
  if (args.size() > 2) a.mine_wallet = args[2];
  if (args.size() > 3) {
    const std::optional<uint64_t> threads = read_decimal(args[3], 1, MAX_MINER_THREADS);
    if (!threads) return cmd;
    a.threads = *threads;
  }
  cmd.action = NodeCommand::Action::Run;
  return cmd;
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
  if (load_chain_file(state)) return true;
  if (path_exists(CHAIN_FILE)) {
    // A whole chain of the other network is the one unreadable file the user can fix with a setting.
    const std::string network = chain_file_network(CHAIN_FILE);
    std::string hint;
    if (!network.empty() && network != state.params.name) {
      hint = "chain.dat is a " + network + " chain: set QUORIX_NET to match";
    }
    std::string kept = free_corrupt_name(CHAIN_FILE);
    if (std::rename(CHAIN_FILE, kept.c_str()) != 0) {
      log_line("chain.dat is unreadable and cannot be moved aside -> exiting");
      if (!hint.empty()) log_line(hint);
      return false;
    }
    log_line("chain.dat is unreadable, kept as " + kept + "; starting a fresh chain");
    if (!hint.empty()) log_line(hint);
  }
  // A failed load leaves the genesis-only chain NodeState started with.
  save_chain_file(state);
  return true;
}

// Why NodeLock::acquire failed: a lock file that cannot even be opened is a folder problem (read-only, not ours),
// not another node, and the user needs to be told which.
std::string lock_failure_text() {
  int fd = ::open(NODE_LOCK_FILE, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    return "cannot create node.lock: " + std::system_category().message(error);
  }
  ::close(fd);
  return "another node is running in this folder (node.lock is held)";
}

// Missing, as opposed to present but not unlockable; anything but a clear "no such file" counts as present so
// the unlock attempt says what is wrong with it.
bool wallet_missing(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The stop, once every thread but this one has returned: what is saved now is the last state the node accepted.
// Returns the height it stopped at.
uint64_t save_for_stop(NodeState& state) {
  uint64_t height;
  {
    std::lock_guard<GlobalMutex> lock(state.chain_lock);
    // A write that failed earlier is tried once more; files already in step with memory are left as they are.
    save_chain_file(state);
    note_save(state.saves, MEMPOOL_FILE, state.mempool_file.save(state.mempool));
    // The snapshots of the tip, so the next start replays nothing.
    if (state.state_files.snapshot_due(state.chain, 1)) save_snapshots(state);
    height = state.chain.tip_height();
  }
  finish_peers_file(state);
  return height;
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
  const NodeCommand command = parse_node_args(args);
  switch (command.action) {
    case NodeCommand::Action::Usage:
      std::fputs(NODE_USAGE, stdout);
      return 1;
    case NodeCommand::Action::Help:
      std::fputs(NODE_USAGE, stdout);
      return 0;
    case NodeCommand::Action::Version:
      std::fputs("quorixd " KALTO_VERSION "\n", stdout);
      return 0;
    case NodeCommand::Action::Run:
      break;
  }
  const NodeArgs& a = command.args;
  // Out of the environment before any thread starts: /proc shows it to the user's other processes, and every
  // thread would share it. Unset means the empty passphrase.
  std::string passphrase;
  (void)take_environment_secret("QUORIX_PASS", &passphrase);

  // Every thread is started through state.threads and joined before this goes.
  const std::unique_ptr<NodeState> owned = std::make_unique<NodeState>(network_for(std::getenv("QUORIX_NET")));
  NodeState& state = *owned;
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
    log_line(lock_failure_text());
    return 1;
  }

  // Bound here, not in the listener thread: a node that cannot take its port must fail with a status before it
  // touches the chain files or claims to be up.
  const int listen_fd = listen_for_peers(state.listen_port);
  if (listen_fd < 0) {
    log_line("FATAL: cannot listen on port " + std::to_string(state.listen_port));
    return 1;
  }

  if (!load_or_create_chain(state)) return 1;
  // Set after the load, which replaces the chain and with it any pool it had.
  state.chain.set_check_pool(&state.check_pool);
  // Blocks of branches that cannot win would otherwise pile up in memory, as many as peers care to mine.
  if (!state.chain.keep_side_blocks_in(".")) {
    log_line("cannot keep side-branch blocks on disk (" + std::system_category().message(errno) +
             "); keeping them in memory");
  }
  // A missing or damaged mempool.dat starts the pool empty (or with what loaded before the damage).
  (void)load_mempool_file(state);
  load_peers_file(state);
  log_line("node up at height " + std::to_string(state.chain.tip_height()) + ", genesis " +
           hash_hex(state.chain.id_at(0)).substr(0, 16));

  for (const std::string& seed : state.params.seeds) add_address(state, seed);
  for (const std::string& peer : split_peer_list(a.peer_list)) add_address(state, peer);

  state.threads.start([&state, listen_fd] { listener_thread(state, listen_fd, state.listen_port); });
  state.threads.start([&state] { connection_manager_thread(state); });
  start_rpc_server(state, static_cast<uint16_t>(state.listen_port + 1));

  if (!a.mine_wallet.empty()) {
    const std::string wallet_path = wallet_file_name(a.mine_wallet);
    const bool missing = wallet_missing(wallet_path);
    Wallet wallet;
    const WalletOpen opened = missing ? WalletOpen::Refused : open_wallet_file(wallet_path, passphrase, &wallet);
    // Done with before any miner thread starts, so no moment of mining finds it still in memory.
    wipe_string(passphrase);
    if (missing) {
      log_line("wallet '" + a.mine_wallet + "' does not exist -> not mining");
    } else if (opened == WalletOpen::Damaged) {
      log_line("wallet '" + a.mine_wallet + "' is damaged (its stored public key is not its seed's) -> not mining");
    } else if (opened == WalletOpen::Opened) {
      const std::array<uint8_t, 32> address = wallet.address();
      // Only the address reaches the miner threads; the seed stays here and is wiped with `wallet`.
      for (uint64_t i = 0; i < a.threads; ++i) {
        try {
          state.threads.start([&state, address, i, count = a.threads] { miner_thread(state, address, i, count); });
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

  // The passphrase has done its only job (or had none); kept, it would sit in the node's memory for as long as the
  // node runs.
  wipe_string(passphrase);

  const StopSignals stop;
  while (state.running && stop.requested() == 0) {
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(STOP_POLL_MS));
  }
  state.running = false;
  wake_connections(state);
  state.threads.join_all();
  const uint64_t height = save_for_stop(state);
  log_line("stopped at height " + std::to_string(height));
  return 0;
}
