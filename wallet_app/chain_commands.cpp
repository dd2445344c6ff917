// init, balance, send, estimatefee, mine and info: offline work on the chain files of the working directory.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "chain/chainstate.h"
#include "chain/files.h"
#include "chain/state_files.h"
#include "chain/mempool.h"
#include "chain/template.h"
#include "chain/params.h"
#include "chain/serialize.h"
#include "crypto/ed25519.h"
#include "crypto/pow.h"
#include "util/files.h"
#include "wallet/node_lock.h"
#include "wallet/transfer.h"
#include "wallet/wallet_file.h"
#include "wallet_app/commands.h"
#include "wallet_app/console.h"
#include "wallet_app/recipient.h"
#include "wallet_app/search_progress.h"

namespace {

constexpr const char* CHAIN_FILE = "chain.dat";
constexpr const char* MEMPOOL_FILE = "mempool.dat";

// A node writes both chain files after every block; a second writer in the same folder would silently undo its
// work or have its own undone. Readers need no such care: the node either replaces a file whole or appends to it and
// only then raises its count, so a read always finds a complete chain or pool.
bool refuse_if_node_running() {
  if (!node_lock_held()) return false;
  std::fputs("a node is running in this folder; stop it first (or use transfer)\n", stdout);
  return true;
}

bool load_chain_snapshot(ChainState* chain) {
  if (load_local_chain(chain)) return true;
  std::fputs("no chain (run: init)\n", stdout);
  // A chain of the other network is there but never loads; without this the user would run init force over it.
  const std::string network = chain_file_network(CHAIN_FILE);
  if (!network.empty() && network != chain->params().name) {
    std::printf("chain.dat is a %s chain: set QUORIX_NET to match\n", network.c_str());
  }
  return false;
}

uint64_t next_height(const ChainState& chain) { return chain.next_height(); }

// A missing or damaged mempool.dat simply means an empty pool.
Mempool load_mempool_snapshot(const ChainState& chain) {
  Mempool pool;
  (void)load_mempool(chain.params(), MEMPOOL_FILE, &pool, chain.utxo, next_height(chain));
  return pool;
}

std::vector<uint8_t> lock_of(const std::array<uint8_t, 32>& address) {
  return std::vector<uint8_t>(address.begin(), address.end());
}

bool open_wallet_or_say(const std::string& name, Wallet* wallet) {
  if (open_wallet(name, wallet)) return true;
  std::printf("no wallet '%s'\n", name.c_str());
  return false;
}

// Set by SIGINT or SIGTERM while mine runs; the search loop notices it between hashes, and the blocks found so
// far are saved outside the handler before the signal is raised again.
volatile sig_atomic_t stop_signal = 0;

extern "C" void note_stop_signal(int sig) { stop_signal = sig; }

// Catches SIGINT and SIGTERM for its lifetime (a signal the program was started ignoring stays ignored), and
// puts the previous handlers back when it ends.
class StopSignals {
 public:
  StopSignals() {
    stop_signal = 0;
    struct sigaction sa {};
    sa.sa_handler = note_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;  // output and file writes carry on; only the search looks at the flag
    for (size_t i = 0; i < 2; ++i) {
      installed_[i] = ::sigaction(SIGNALS[i], nullptr, &previous_[i]) == 0 && previous_[i].sa_handler != SIG_IGN &&
                      ::sigaction(SIGNALS[i], &sa, nullptr) == 0;
    }
  }
  ~StopSignals() {
    for (size_t i = 0; i < 2; ++i) {
      if (installed_[i]) ::sigaction(SIGNALS[i], &previous_[i], nullptr);
    }
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  static constexpr int SIGNALS[2] = {SIGINT, SIGTERM};
  struct sigaction previous_[2] {};
  bool installed_[2] = {false, false};
};

// Ends the program by sig with its default action, so the shell sees the interruption it asked for.
[[noreturn]] void reraise(int sig) {
  std::fflush(stdout);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);
}

// Rounds of hashing per look at the stop flag and the clock: tens of milliseconds of work, so Ctrl+C answers at
// once. A round hashes as many nonces as the thread has lanes.
constexpr uint64_t SEARCH_ROUNDS = 2;

// Searches header's nonce like search_nonce without a limit, but gives up when a stop signal arrives; the number
// of hashes made when a nonce was found, 0 when stopped. On a terminal (progress not null) the running count is
// shown and erased again before returning.
uint64_t search_until_stopped(BlockHeader& header, PowLanes& lanes, SearchProgress* progress) {
  const uint64_t step = SEARCH_ROUNDS * lanes.lanes();
  uint64_t hashes = 0;
  uint64_t found = 0;
  while (found == 0 && !stop_signal) {
    found = search_nonce(header, lanes, step);
    hashes += found != 0 ? found : step;
    if (progress) {
      const std::string line = progress->update(hashes, SearchProgress::Clock::now());
      if (!line.empty()) {
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
      }
    }
  }
  if (progress) std::fputs(progress->erase().c_str(), stdout);
  return found != 0 ? hashes : 0;
}

bool parse_amount_or_say(const std::string& text, Amount* amount) {
  if (parse_amount(text, amount) && *amount != 0) return true;
  std::fputs("bad amount\n", stdout);
  return false;
}

// Any entry counts, a dangling link or a folder included: renaming onto it could replace it.
bool path_taken(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The first of chain.dat.old, chain.dat.old.1, chain.dat.old.2 ... that names nothing yet.
std::string free_old_name() {
  const std::string base = std::string(CHAIN_FILE) + ".old";
  std::string name = base;
  for (unsigned n = 1; path_taken(name); ++n) name = base + "." + std::to_string(n);
  return name;
}

// Mining can take long enough for a node to have started here meanwhile. The blocks exist only in memory until
// saved; reporting a balance for unsaved blocks would lose them silently.
bool save_mined(const ChainState& chain, const Mempool& pool) {
  if (refuse_if_node_running()) return false;
  if (!save_chain(CHAIN_FILE, chain)) {
    std::fputs("failed to write chain.dat\n", stdout);
    return false;
  }
  if (!save_mempool(MEMPOOL_FILE, pool)) {
    std::fputs("failed to write mempool.dat\n", stdout);
    return false;
  }
  return true;
}

}  // namespace

bool load_local_chain(ChainState* chain) { return load_chain_with_state(state_files_of(CHAIN_FILE), chain); }

int cmd_init(const Args& args) {
  if (refuse_if_node_running()) return 1;
  const bool force = !args.empty() && args[0] == "force";
  if (file_exists(CHAIN_FILE) && !force) {
    std::fputs("chain.dat already exists (use: init force)\n", stdout);
    return 1;
  }
  // A forced init starts over, but a chain may hold the only record of coins: it is moved aside, never
  // overwritten, and a new chain is only written once the old one is safe.
  std::string kept;
  if (force && path_taken(CHAIN_FILE)) {
    kept = free_old_name();
    if (std::rename(CHAIN_FILE, kept.c_str()) != 0) {
      std::printf("cannot keep the old chain as %s: %s\n", kept.c_str(), std::strerror(errno));
      return 1;
    }
    sync_parent_dir(CHAIN_FILE);
  }
  ChainState fresh(wallet_network());
  if (!save_chain(CHAIN_FILE, fresh)) {
    // Nothing was written, so the old chain goes back to its place and the folder is as it was.
    if (!kept.empty() && std::rename(kept.c_str(), CHAIN_FILE) != 0) {
      std::printf("kept the old chain as %s\n", kept.c_str());
    }
    std::fputs("failed to write chain.dat\n", stdout);
    return 1;
  }
  if (!kept.empty()) std::printf("kept the old chain as %s\n", kept.c_str());
  std::printf("Chain initialized. Genesis id: %s\n", hash_hex(fresh.id_at(0)).c_str());
  return 0;
}

int cmd_balance(const Args& args) {
  const std::string& name = args[0];
  ChainState chain(wallet_network());
  if (!load_chain_snapshot(&chain)) return 1;
  WalletHeader header;
  if (!peek_wallet(wallet_file_name(name), &header)) {
    std::printf("no wallet '%s'\n", name.c_str());
    return 1;
  }
  std::array<uint8_t, 32> address;
  address_from_public_key(address.data(), header.public_key.data());
  std::printf("%s coins\n", format_amount(balance_of(chain.utxo, lock_of(address))).c_str());
  return 0;
}

int cmd_send(const Args& args) {
  const std::string &from = args[0], &to = args[1];
  if (refuse_if_node_running()) return 1;
  ChainState chain(wallet_network());
  if (!load_chain_snapshot(&chain)) return 1;
  Wallet wallet;
  if (!open_wallet_or_say(from, &wallet)) return 1;
  std::array<uint8_t, 32> recipient;
  if (!resolve_recipient(to, &recipient)) {
    std::printf("cannot resolve recipient '%s'\n", to.c_str());
    return 1;
  }
  Amount amount = 0;
  if (!parse_amount_or_say(args[2], &amount)) return 1;
  Mempool pool = load_mempool_snapshot(chain);

  Transfer transfer;
  std::string reason;
  if (!build_transfer(wallet, recipient, amount, chain, pool, &transfer, &reason)) {
    std::printf("cannot build tx: %s\n", reason.c_str());
    return 1;
  }
  if (!accept_to_mempool(chain.params(), pool, transfer.tx, chain.utxo, next_height(chain), &reason)) {
    std::printf("tx rejected: %s\n", reason.c_str());
    return 1;
  }
  if (payee_never_seen(to, recipient, &chain)) std::fputs(never_seen_note(recipient).c_str(), stderr);
  // The payment exists only in this file; claiming it was queued when it was not written would lose it.
  if (!save_mempool(MEMPOOL_FILE, pool)) {
    std::fputs("failed to write mempool.dat\n", stdout);
    return 1;
  }
  std::printf("queued tx %s\n  send %s to %s, fee %s, change %s\n  (run 'mine' to confirm)\n",
              hash_hex(txid(transfer.tx)).c_str(), format_amount(amount).c_str(),
              hex_encode(recipient.data(), recipient.size()).c_str(), format_amount(transfer.fee).c_str(),
              format_amount(transfer.change).c_str());
  return 0;
}

int cmd_estimatefee(const Args& args) {
  const std::string& name = args[0];
  ChainState chain(wallet_network());
  if (!load_chain_snapshot(&chain)) return 1;
  Wallet wallet;
  if (!open_wallet_or_say(name, &wallet)) return 1;
  Amount amount = 0;
  if (!parse_amount_or_say(args[1], &amount)) return 1;
  Mempool pool = load_mempool_snapshot(chain);

  Transfer transfer;
  std::string reason;
  if (!build_transfer(wallet, wallet.address(), amount, chain, pool, &transfer, &reason)) {
    std::printf("cannot estimate: %s\n", reason.c_str());
    return 1;
  }
  std::printf("estimate for sending %s from '%s':\n  fee %s   (%zu input(s), %zu bytes)\n  total debit %s\n",
              format_amount(amount).c_str(), name.c_str(), format_amount(transfer.fee).c_str(),
              transfer.tx.inputs.size(), tx_size(transfer.tx), format_amount(amount + transfer.fee).c_str());
  return 0;
}

int cmd_mine(const Args& args) {
  const std::string& name = args[0];
  if (refuse_if_node_running()) return 1;
  const long long count = args.size() > 1 ? std::strtoll(args[1].c_str(), nullptr, 10) : 1;
  ChainState chain(wallet_network());
  if (!load_chain_snapshot(&chain)) return 1;
  Wallet wallet;
  if (!open_wallet_or_say(name, &wallet)) return 1;
  Mempool pool = load_mempool_snapshot(chain);
  PowLanes lanes;
  if (!lanes.usable()) {
    std::fputs("cannot allocate the mining scratchpad\n", stdout);
    return 1;
  }
  PowScratchpad& pad = lanes.pad(0);  // block acceptance hashes one header at a time
  const std::vector<uint8_t> address = lock_of(wallet.address());
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;

  const StopSignals stop;
  for (long long i = 0; i < count && !stop_signal; ++i) {
    uint64_t height = 0;
    Block block = build_block_template(chain, pool, address, static_cast<int64_t>(std::time(nullptr)), &height);
    SearchProgress progress(height, SearchProgress::Clock::now());
    const uint64_t hashes = search_until_stopped(block.header, lanes, terminal ? &progress : nullptr);
    if (hashes == 0) break;  // stopped: the unfinished block is dropped, the ones found are saved below
    std::string reason;
    if (!chain.accept_block(block, pad, static_cast<int64_t>(std::time(nullptr)), &reason)) {
      std::printf("block %llu rejected: %s\n", static_cast<unsigned long long>(height), reason.c_str());
      return 1;
    }
    remove_confirmed(pool, block.txs);
    remove_unminable(chain.params(), pool, chain.utxo, chain.next_height());
    // The block extends the tip, so its id is already known; only an unexpected outcome costs another hash.
    const Hash32 id =
        chain.header_at(chain.tip_height()) == block.header ? chain.tip_id() : block_id(block.header, pad);
    std::printf("mined block %llu  id %s  (%llu hashes, diff %.3f)\n", static_cast<unsigned long long>(height),
                hash_hex(id).substr(0, 16).c_str(), static_cast<unsigned long long>(hashes),
                difficulty(chain.params(), block.header.bits));
    std::fflush(stdout);
  }

  const bool saved = save_mined(chain, pool);
  if (stop_signal) reraise(stop_signal);
  if (!saved) return 1;
  std::printf("balance of '%s': %s coins\n", name.c_str(), format_amount(balance_of(chain.utxo, address)).c_str());
  return 0;
}

int cmd_info(const Args&) {
  ChainState chain(wallet_network());
  if (!load_chain_snapshot(&chain)) return 1;
  const Mempool pool = load_mempool_snapshot(chain);
  std::printf("height:      %llu\n", static_cast<unsigned long long>(chain.tip_height()));
  std::printf("tip:         %s\n", hash_hex(chain.tip_id()).c_str());
  std::printf("difficulty:  %.3f\n", difficulty(chain.params(), chain.next_bits_for_tip()));
  std::printf("next reward: %s\n", format_amount(block_subsidy(next_height(chain))).c_str());
  std::printf("supply:      %s coins\n", format_amount(total_supply(chain.utxo)).c_str());
  std::printf("utxos:       %zu\n", chain.utxo.size());
  std::printf("mempool:     %zu tx\n", pool.txs.size());
  return 0;
}
