// The address book: known peer addresses "host:port", the rules for learning them (from the command line, seeds,
// handshakes and MSG_ADDR gossip) and the peers.dat file. Functions taking a NodeState take addr_lock themselves.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/messages.h"
#include "node/node_state.h"

constexpr size_t MAX_ADDR_BOOK = 2000;
constexpr size_t MAX_HOST_BYTES = 255;

// Host before the first ':' and the text after it read like atol, cut to 16 bits. Requires: a contains ':'.
std::pair<std::string, uint16_t> split_address(const std::string& a);

// A host learned from a peer ends up in the line-based peers.dat and is split again at ':', so it must be
// non-empty, at most 255 bytes, and free of control characters, blanks and ':'.
bool gossip_host_ok(const std::string& host);

// Inserts a (if it holds ':', is not a self address and the book has room). Writes no file.
void add_address(NodeState& state, const std::string& a);

// The first MAX_ADDR_SEND addresses of the book, in order, as MSG_ADDR entries.
std::vector<AddrEntry> addresses_to_share(NodeState& state);

// Learns the well-formed, unknown entries while the book has room; returns how many were added.
size_t learn_address(NodeState& state, const AddrEntry& entry);

// peers.dat text: one address per line; a '\r' before '\n' is not part of the address; empty lines and lines
// without ':' are skipped.
std::vector<std::string> parse_peers_text(const std::string& text);
std::string format_peers_text(const std::set<std::string>& book);

// Loads path into the book (no size limit, self addresses not consulted). A missing or unreadable file (a folder,
// say) changes nothing.
void load_peers_file(NodeState& state, const std::string& path = PEERS_FILE);
// Replaces path atomically with the whole book. A failure is logged once (see FileSaves) and otherwise ignored:
// the next change writes the whole book again.
void write_peers_file(NodeState& state, const std::string& path = PEERS_FILE);
