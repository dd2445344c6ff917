// The live balance panel (commands dashboard and watch, menu choice 1): six lines redrawn in place every 3 seconds,
// figures from the node when it answers and from chain.dat when it does not. It returns only on failure.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "chain/utxo.h"
#include "wallet_app/node_client.h"

constexpr int PANEL_LINES = 6;
constexpr unsigned PANEL_REFRESH_SECONDS = 3;

struct PanelFigures {
  bool live = false;  // the node answered this round
  uint64_t height = 0;
  Amount available = 0;
  Amount pending = 0;
  NodeStatus node;  // what a live node said of its connections and sync
};

// Figures for address from a chain snapshot whose tip is at tip_height: a coin is pending while
// coin_is_mature(its height, coinbase, tip_height + 1, maturity) says no, every other coin of the address is
// available.
PanelFigures offline_figures(const UtxoSet& utxo, uint64_t tip_height, const std::array<uint8_t, 32>& address,
                             uint64_t maturity);

// The panel's six lines, without the line-clearing prefix and the line ends; without escapes under NO_COLOR. A live
// node's header line goes on with what it said of itself: "   3 connections, synced", "   1 connection, syncing
// 512 of 1000 (51.2%)" or "   no connections" (either part alone when only that one is known).
std::array<std::string, PANEL_LINES> panel_lines(const std::string& name, const std::string& address_hex,
                                                 const PanelFigures& figures);

// name is a wallet name or 64 hex digits; no passphrase is needed. Prints "no wallet '<name>'" and returns 1 when it
// resolves to nothing; otherwise runs until the process is interrupted. Under NO_COLOR the cursor cannot be moved
// back, so each round's six lines follow the last round's.
int run_dashboard(const std::string& name);
