#include "wallet_app/console.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "crypto/bytes.h"

namespace {

// --- hidden input: the terminal state to put back if a signal ends the program mid-prompt ---

struct termios g_saved_termios;
volatile sig_atomic_t g_echo_off = 0;
constexpr int HIDDEN_READ_SIGNALS[] = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};

extern "C" void restore_terminal_and_reraise(int sig) {
  if (g_echo_off) ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_termios);
  ::signal(sig, SIG_DFL);
  ::raise(sig);  // delivered with the default action as soon as this handler returns
}

}  // namespace

std::string read_line() {
  std::string line;
  line.reserve(256);  // a passphrase normally fits without a reallocation leaving a copy behind
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF || c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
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

std::string read_passphrase(const std::string& prompt, bool confirm) {
  if (const char* env = std::getenv("QUORIX_PASS")) return std::string(env);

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

bool open_wallet(const std::string& name, Wallet* wallet) {
  std::string path = wallet_file_name(name);
  WalletHeader header;
  if (!peek_wallet(path, &header)) return false;
  std::string passphrase;
  if (header.encrypted) passphrase = read_passphrase("Passphrase for '" + name + "': ", false);
  Seed seed;
  bool ok = unlock_wallet(path, passphrase, &seed);
  wipe_string(passphrase);
  if (ok) *wallet = Wallet(seed);
  secure_wipe(seed.data(), seed.size());
  if (!ok) std::fputs("wrong passphrase or corrupt wallet\n", stdout);
  return ok;
}

bool create_wallet_file(const std::string& name, const Seed& seed, bool* encrypted) {
  std::string passphrase =
      read_passphrase("Set a passphrase for '" + name + "' (empty = unencrypted): ", true);
  bool ok = write_wallet(wallet_file_name(name), seed, passphrase);
  *encrypted = !passphrase.empty();
  wipe_string(passphrase);
  return ok;
}
