#include "wallet_app/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "crypto/bytes.h"
#include "wallet/process_secrets.h"

namespace {

// --- hidden input: the terminal state to put back if a signal ends the program mid-prompt ---

struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;
constexpr int HIDDEN_READ_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

// QUORIX_PASS, moved out of the environment (see take_passphrase_from_environment).
std::string g_environment_passphrase;
bool g_have_environment_passphrase = false;

extern "C" void restore_terminal_and_reraise(int sig) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered with the default action as soon as this handler returns
}

}  // namespace

bool read_input_line(std::string* line) {
  wipe_string(*line);
  line->reserve(256);
  bool got_any = false;
  for (;;) {
    // One byte per read straight from the descriptor: the C library's input buffer would keep a copy of every
    // passphrase and phrase typed, out of reach of any wipe, and would take bytes meant for a later reader.
    char c;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return got_any;
    got_any = true;
    if (c == '\n') return true;
    append_secret(*line, std::string_view(&c, 1));
  }
}

std::string read_line() {
  std::string line;
  (void)read_input_line(&line);  // end of input leaves it empty, which is this reader's answer then
  return line;
}

std::string read_hidden_line() {
  struct termios saved;
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return read_line();

  // Handlers go in before echo goes off, so there is no moment in which a signal could leave it off.
  g_saved_termios = saved;
  struct sigaction previous[std::size(HIDDEN_READ_SIGNALS)];
  bool installed[std::size(HIDDEN_READ_SIGNALS)] = {};
  for (size_t i = 0; i < std::size(HIDDEN_READ_SIGNALS); ++i) {
    if (::sigaction(HIDDEN_READ_SIGNALS[i], nullptr, &previous[i]) != 0) continue;
    if (previous[i].sa_handler == SIG_IGN) continue;  // an ignored signal cannot interrupt us; keep it ignored
    struct sigaction sa {};
    sa.sa_handler = restore_terminal_and_reraise;
    sigemptyset(&sa.sa_mask);
    installed[i] = ::sigaction(HIDDEN_READ_SIGNALS[i], &sa, nullptr) == 0;
  }

  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  quiet.c_lflag |= ICANON;
  g_echo_off = 1;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &quiet);

  std::string line = read_line();

  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  g_echo_off = 0;
  for (size_t i = 0; i < std::size(HIDDEN_READ_SIGNALS); ++i)
    if (installed[i]) ::sigaction(HIDDEN_READ_SIGNALS[i], &previous[i], nullptr);
  return line;
}

void take_passphrase_from_environment() {
  if (take_environment_secret("QUORIX_PASS", &g_environment_passphrase)) g_have_environment_passphrase = true;
}

std::string read_passphrase(const std::string& prompt, bool confirm) {
  take_passphrase_from_environment();
  if (g_have_environment_passphrase) return g_environment_passphrase;

  std::fputs(prompt.c_str(), stdout);
  std::fflush(stdout);
  std::string first = read_hidden_line();
  std::fputs("\n", stdout);
  if (confirm) {
    std::fputs("Confirm passphrase: ", stdout);
    std::fflush(stdout);
    std::string second = read_hidden_line();
    std::fputs("\n", stdout);
    bool same = first.size() == second.size() &&
                ct_equal(reinterpret_cast<const uint8_t*>(first.data()),
                         reinterpret_cast<const uint8_t*>(second.data()), first.size());
    wipe_string(second);
    if (!same) {
      wipe_string(first);
      std::fputs("passphrases do not match\n", stdout);
      std::exit(1);
    }
  }
  return first;
}

bool open_wallet(const std::string& name, Wallet* wallet, bool show_damaged) {
  std::string path = wallet_file_name(name);
  WalletHeader header;
  if (!peek_wallet(path, &header)) return false;
  std::string passphrase;
  if (header.encrypted) passphrase = read_passphrase("Passphrase for '" + name + "': ", false);
  Wallet opened;
  const WalletOpen result = open_wallet_file(path, passphrase, &opened);
  wipe_string(passphrase);
  switch (result) {
    case WalletOpen::Opened:
      *wallet = opened;
      return true;
    case WalletOpen::Damaged:
      std::printf(
          "'%s' is damaged: the public key stored in it is not its seed's, so its address cannot be trusted. "
          "Restore the wallet from its 24-word seed phrase.\n",
          path.c_str());
      if (!show_damaged) return false;
      *wallet = opened;
      return true;
    case WalletOpen::Refused:
      break;
  }
  std::fputs("wrong passphrase or corrupt wallet\n", stdout);
  return false;
}

bool create_wallet_file(const std::string& name, const Seed& seed, bool* encrypted) {
  std::string passphrase =
      read_passphrase("Set a passphrase for '" + name + "' (empty = unencrypted): ", true);
  bool ok = write_wallet(wallet_file_name(name), seed, passphrase);
  *encrypted = !passphrase.empty();
  wipe_string(passphrase);
  return ok;
}
