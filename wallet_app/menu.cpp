#include "wallet_app/menu.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "chain/chainstate.h"
#include "wallet/transfer.h"
#include "wallet/wallet_file.h"
#include "wallet_app/commands.h"
#include "wallet_app/console.h"
#include "wallet_app/dashboard.h"
#include "wallet_app/recipient.h"

std::optional<std::string> prompt_line(const std::string& prompt) {
  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  std::string line;
  // Without the end-of-input case the menu would print its prompts for ever once input is gone (a closed pipe,
  // Ctrl+D).
  if (!read_input_line(&line)) return std::nullopt;
  return line;
}

std::string blanks_to_underscores(std::string text) {
  for (char& c : text) {
    if (c == ' ') c = '_';
  }
  return text;
}

MenuChoice menu_choice(const std::string& line) {
  if (line == "1") return MenuChoice::Dashboard;
  if (line == "2") return MenuChoice::Transfer;
  if (line == "3") return MenuChoice::Backup;
  if (line == "q" || line == "Q") return MenuChoice::Quit;
  return MenuChoice::Invalid;
}

bool confirms_transfer(const std::string& answer) {
  return answer == "yes" || answer == "y" || answer == "da" || answer == "d";
}

bool transfer_dialogue(const std::string& name) {
  std::fputs("\n--- Transfer Kalto ---\n", stdout);
  std::optional<std::string> to = prompt_line("  To (miner name or address)   e.g. oru : ");
  if (!to) return false;
  const std::string recipient = blanks_to_underscores(*to);
  if (recipient.empty()) {
    std::fputs("  Cancelled.\n", stdout);
    return true;
  }
  // Kept as typed for the confirmation and the transfer command, but read here first: a confirmation must only
  // ever be asked for an amount that will be sent exactly as shown.
  std::optional<std::string> amount = prompt_line("  Amount (in Kalto)            e.g. 12.5 : ");
  if (!amount) return false;
  if (amount->empty()) {
    std::fputs("  Cancelled.\n", stdout);
    return true;
  }
  Amount units = 0;
  if (!parse_amount(*amount, &units) || units == 0) {
    std::fputs("Invalid amount.\n", stdout);
    return true;
  }
  std::optional<std::string> memo = prompt_line("  Memo (note, optional)        e.g. for Tivra PRO : ");
  if (!memo) return false;

  // The question names the payee as typed; an address nobody here has seen is shown in full first, since one
  // mistyped digit of it is still an address and the coins would go to a key nobody holds.
  std::array<uint8_t, 32> address;
  std::string never_seen;
  if (resolve_recipient(recipient, &address) && payee_unknown_here(recipient, address)) {
    ChainState chain(wallet_network());
    if (!load_chain_with_retries(&chain) || !chain_pays_to(chain, address)) never_seen = never_seen_note(address);
  }
  const std::string memo_note = memo->empty() ? std::string() : " [memo: " + *memo + "]";
  std::fputs("\n", stdout);
  if (!never_seen.empty()) std::printf("  %s", never_seen.c_str());
  std::printf("  Sending %s Kalto to '%s'%s.  Confirm? (yes/no): ", amount->c_str(), recipient.c_str(),
              memo_note.c_str());
  std::optional<std::string> answer = prompt_line("");
  if (!answer) return false;
  if (confirms_transfer(*answer)) {
    run_transfer(name, recipient, *amount, *memo, false);
  } else {
    std::fputs("  Cancelled.\n", stdout);
  }
  return true;
}

int run_menu() {
  std::fputs(
      "======================================\n"
      "   Kalto - wallet\n"
      "======================================\n\n",
      stdout);
  std::string name;
  while (name.empty()) {
    std::optional<std::string> line = prompt_line("Wallet name (the user you mine with): ");
    if (!line) return 1;
    name = blanks_to_underscores(*line);
  }
  if (!file_exists(wallet_file_name(name))) {
    std::printf("\nCannot find '%s.wallet' in this folder.\n", name.c_str());
    std::fputs("Run this program in the same folder as kalto.exe (where you created your wallet).\n", stdout);
    (void)prompt_line("\nPress Enter to close...");  // any answer, end of input too, closes
    return 1;
  }

  for (;;) {
    std::printf("\nWallet: %s\n", name.c_str());
    std::fputs(
        "  [1] Dashboard  (view balance, live)\n"
        "  [2] Transfer   (send Kalto)\n"
        "  [3] Backup     (show 24-word seed phrase)\n"
        "  [q] Quit\n",
        stdout);
    std::optional<std::string> choice = prompt_line("Choose: ");
    if (!choice) return 1;
    switch (menu_choice(*choice)) {
      case MenuChoice::Dashboard:
        return run_dashboard(name);
      case MenuChoice::Transfer:
        if (!transfer_dialogue(name)) return 1;
        break;
      case MenuChoice::Backup:
        cmd_backup(Args{name});
        if (!prompt_line("\nPress Enter to continue...")) return 1;
        break;
      case MenuChoice::Quit:
        return 0;
      case MenuChoice::Invalid:
        std::fputs("  Invalid option.\n", stdout);
        break;
    }
  }
}
