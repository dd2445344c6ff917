#include "wallet_app/dashboard.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "chain/chainstate.h"
#include "chain/params.h"
#include "chain/serialize.h"
#include "wallet_app/ansi.h"
#include "wallet_app/commands.h"
#include "wallet_app/node_client.h"
#include "wallet_app/recipient.h"

namespace {

const std::string RULE = "  " + std::string(48, '-');

const char TERMINAL_RESET[] = "\033[0m\033[?25h";
// Chosen before the handler is installed: looking at the environment is no business of a signal handler.
volatile sig_atomic_t reset_on_interrupt = 0;

// The panel leaves bold or coloured attributes switched on between its writes; an interrupted panel must not hand
// the user back a terminal in that state. Only async-signal-safe calls here.
extern "C" void reset_terminal_and_reraise(int sig) {
  if (reset_on_interrupt) {
    ssize_t written = ::write(STDOUT_FILENO, TERMINAL_RESET, sizeof TERMINAL_RESET - 1);
    (void)written;
  }
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

void install_interrupt_handler() {
  struct sigaction previous {};
  if (::sigaction(SIGINT, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) return;
  reset_on_interrupt = escapes_enabled() ? 1 : 0;
  struct sigaction sa {};
  sa.sa_handler = reset_terminal_and_reraise;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

PanelFigures current_figures(const std::array<uint8_t, 32>& address, const std::string& address_hex) {
  PanelFigures figures;
  UtxoSummary summary;
  if (query_utxos(address_hex, &summary)) {
    figures.live = true;
    figures.height = summary.height;
    figures.available = summary.available;
    figures.pending = summary.pending;
    figures.node = query_node_status();
    return figures;
  }
  // Without a node the panel still shows what the chain file holds, and zeros when there is none.
  ChainState chain(wallet_network());
  if (load_local_chain(&chain)) {
    figures = offline_figures(chain.utxo, chain.tip_height(), address, chain.params().coinbase_maturity);
  }
  return figures;
}

void sleep_seconds(unsigned seconds) {
  timespec wait{static_cast<time_t>(seconds), 0};
  while (::nanosleep(&wait, &wait) != 0) {
  }
}

}  // namespace

PanelFigures offline_figures(const UtxoSet& utxo, uint64_t tip_height, const std::array<uint8_t, 32>& address,
                             uint64_t maturity) {
  PanelFigures figures;
  figures.height = tip_height;
  for (const auto& [outpoint, coin] : utxo) {
    if (coin.lock.size() != address.size() || !std::equal(address.begin(), address.end(), coin.lock.begin())) {
      continue;
    }
    if (!coin_is_mature(coin.height, coin.coinbase, tip_height + 1, maturity)) {
      figures.pending += coin.amount;
    } else {
      figures.available += coin.amount;
    }
  }
  return figures;
}

std::array<std::string, PANEL_LINES> panel_lines(const std::string& name, const std::string& address_hex,
                                                 const PanelFigures& figures) {
  const std::string bold = ansi("\033[1m"), reset = ansi("\033[0m");
  std::string status = figures.live ? ansi("\033[32m") + std::string("live (node running)") + reset
                                    : ansi("\033[33m") + std::string("offline (chain.dat)") + reset;
  if (figures.live) {
    std::string about;
    const NodeStatus& node = figures.node;
    if (node.connections) {
      about = *node.connections == 0 ? std::string("no connections")
                                     : std::to_string(*node.connections) +
                                           (*node.connections == 1 ? " connection" : " connections");
    }
    // Alone, a node is in step with nobody: its sync state says nothing then.
    if (node.sync_known && node.connections != uint64_t{0}) {
      if (!about.empty()) about += ", ";
      about += node.syncing ? "syncing " + std::to_string(node.height) + " of " + std::to_string(node.best) + " (" +
                                  node.progress + "%)"
                            : std::string("synced");
    }
    if (!about.empty()) status += "   " + about;
  }
  return {
      bold + "  Kalto wallet: " + name + reset + "   " + status,
      RULE,
      "  address  : " + address_hex,
      "  balance  : " + bold + format_amount(figures.available + figures.pending) + " Kalto" + reset +
          "   (available " + format_amount(figures.available) + " | pending " + format_amount(figures.pending) + ")",
      "  height   : " + std::to_string(figures.height),
      RULE,
  };
}

int run_dashboard(const std::string& name) {
  std::array<uint8_t, 32> address;
  if (!resolve_recipient(name, &address)) {
    std::printf("no wallet '%s'\n", name.c_str());
    return 1;
  }
  const std::string address_hex = hex_encode(address.data(), address.size());
  // POSIX terminals interpret the ANSI sequences without being asked, so there is no console mode to switch on.
  install_interrupt_handler();
  std::printf("Wallet '%s' - live dashboard (Ctrl+C to exit)\n\n", name.c_str());

  for (bool first = true;; first = false) {
    const PanelFigures figures = current_figures(address, address_hex);
    if (!first) std::fputs(ansi_cursor_up(PANEL_LINES).c_str(), stdout);
    for (const std::string& line : panel_lines(name, address_hex, figures)) {
      std::printf("%s%s\n", ansi("\033[2K"), line.c_str());
    }
    std::fflush(stdout);
    sleep_seconds(PANEL_REFRESH_SECONDS);
  }
}
