// transfer and dashboard: the commands that work through a running node (the menu lives in menu.cpp).
#include <time.h>

#include <cstdio>
#include <string>

#include "chain/chainstate.h"
#include "chain/files.h"
#include "chain/mempool.h"
#include "chain/serialize.h"
#include "wallet/transfer.h"
#include "wallet/wallet_file.h"
#include "wallet_app/ansi.h"
#include "wallet_app/commands.h"
#include "wallet_app/console.h"
#include "wallet_app/dashboard.h"
#include "wallet_app/node_client.h"
#include "wallet_app/recipient.h"

namespace {

// Together with the wait below, this bounds how long a command holds out for a loadable chain
// file.
constexpr int CHAIN_LOAD_ATTEMPTS = 3;
constexpr long CHAIN_RETRY_WAIT_NS = 250'000'000;

void sleep_between_attempts() {
  timespec wait{0, CHAIN_RETRY_WAIT_NS};
  // When a signal cuts the sleep short, nanosleep returns nonzero and leaves the time still owed
  // in wait, so the loop sleeps just the remainder instead of starting over.
  while (::nanosleep(&wait, &wait) != 0) {
  }
}

}  // namespace

// The node may be renaming a fresh chain.dat into place just as we open it, so a failed load is tried again.
bool load_chain_with_retries(ChainState* chain) {
  // Success returns at once. The pause also follows the last failed load, so a chain that never
  // loads costs 3 x 250 ms = 750 ms on top of the loads before the caller gets false.
  for (int attempt = 0; attempt < CHAIN_LOAD_ATTEMPTS; ++attempt) {
    if (load_local_chain(chain)) return true;
    sleep_between_attempts();
  }
  return false;
}

// The first three arguments are read unchecked, so the caller must have made sure they are there;
// a missing fourth becomes an empty memo.
int cmd_transfer(const Args& args) {
  return run_transfer(args[0], args[1], args[2], args.size() > 3 ? args[3] : std::string(), true);
}

// Returns 0 only after the node has accepted the transaction. Each earlier failure prints its
// message and returns 1 with nothing written to transfers.log.
int run_transfer(const std::string& from, const std::string& to, const std::string& amount_text,
                 const std::string& memo, bool note_never_seen) {
  ChainState chain(wallet_network());
  if (!load_chain_with_retries(&chain)) {
    std::fputs("Cannot find the local chain. Start kalto.exe first (to sync).\n", stdout);
    return 1;
  }
  Wallet wallet;
  if (!open_wallet(from, &wallet)) {
    std::printf("Cannot open wallet '%s'.\n", from.c_str());
    return 1;
  }
  std::array<uint8_t, 32> recipient;
  if (!resolve_recipient(to, &recipient)) {
    std::printf("Unknown recipient '%s' (wallet name or a 64-char address).\n", to.c_str());
    return 1;
  }
  Amount amount = 0;
  // Zero is tested apart from the parse, so a text that reads correctly as 0 is refused too.
  if (!parse_amount(amount_text, &amount) || amount == 0) {
    std::fputs("Invalid amount.\n", stdout);
    return 1;
  }
  // Coins the node has already seen spent must not be chosen again; a missing mempool.dat is an empty pool.
  Mempool pool;
  (void)load_mempool(chain.params(), "mempool.dat", &pool, chain.utxo, chain.tip_height() + 1);

  Transfer transfer;
  std::string reason;
  if (!build_transfer(wallet, recipient, amount, chain, pool, &transfer, &reason)) {
    const std::array<uint8_t, 32> own = wallet.address();
    const Amount available = balance_of(chain.utxo, std::vector<uint8_t>(own.begin(), own.end()));
    std::printf("Insufficient funds: available %s, need %s + fee.\n", format_amount(available).c_str(),
                format_amount(amount).c_str());
    return 1;
  }

  // The flag comes first because the check behind it may search every block. The note goes to
  // stderr and stops nothing: the payment is submitted right after it.
  if (note_never_seen && payee_never_seen(to, recipient, &chain)) {
    std::fputs(never_seen_note(recipient).c_str(), stderr);
  }
  std::string reply;
  if (!submit_transaction(transfer.tx, &reply)) {
    std::fputs("Cannot send: the node is not running. Open kalto.exe (leave it running) and try again.\n", stdout);
    return 1;
  }
  // A reply did arrive here, unlike in the branch above, so the node's own words are shown as the
  // reason.
  if (!node_accepted(reply)) {
    std::printf("Transfer rejected by the network: %s\n", reply.c_str());
    return 1;
  }

  // Logging waits for the node's OK, so a refused payment leaves no line. The log and the screen
  // share this id and address text.
  const std::string recipient_hex = hex_encode(recipient.data(), recipient.size());
  const std::string id = hash_hex(txid(transfer.tx));
  append_transfer_log(to, recipient_hex, amount, memo, id);

  std::printf("\n%sTransfer sent to the network!%s\n", ansi("\033[32m"), ansi("\033[0m"));
  // The 32-byte address makes 64 hex digits, of which the first 16 are shown.
  std::printf("  to     : %s (%s...)\n", to.c_str(), recipient_hex.substr(0, 16).c_str());
  std::printf("  amount : %s Kalto   (fee %s, change %s)\n", format_amount(amount).c_str(),
              format_amount(transfer.fee).c_str(), format_amount(transfer.change).c_str());
  // The memo was handed to the log alone and is no part of the transaction, so the payee never
  // receives it.
  if (!memo.empty()) std::printf("  memo   : %s   (local note, saved in transfers.log)\n", memo.c_str());
  std::printf("  tx     : %s\n", id.c_str());
  std::fputs("  Confirms in the next block (~5 min).\n", stdout);
  return 0;
}

int cmd_dashboard(const Args& args) { return run_dashboard(args[0]); }
