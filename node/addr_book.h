// The address book: known peer addresses "host:port", the rules for learning them (from the command line, seeds,
// handshakes and MSG_ADDR gossip) and the peers.dat file. Functions taking a NodeState take addr_lock themselves.
#pragma once

#include <cstdint>
#include <functional>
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

// A uniform choice of a number below n (n >= 1). The node draws from the kernel's random source; tests pass their
// own generator wherever a choice is made.
using RandomBelow = std::function<uint64_t(uint64_t n)>;
// crypto/random.h without modulo bias; should the kernel refuse, a generator seeded from the clock, since a choice
// of peers needs to be unpredictable to outsiders but guards no secret.
uint64_t random_below(uint64_t n);

// The source of the addresses given at start-up (built-in seeds and the command line).
constexpr const char* START_UP_SOURCE = "start-up";

// Inserts a (if it holds ':', is not a self address and the book has room), remembering source as its teacher
// unless it was known already. Writes no file.
void add_address(NodeState& state, const std::string& a, const std::string& source = START_UP_SOURCE);

// A uniform random sample of up to MAX_ADDR_SEND addresses of the book, as MSG_ADDR entries: every asker and every
// request gets its own, so gossip spreads the whole book rather than the part that sorts first.
std::vector<AddrEntry> addresses_to_share(NodeState& state, const RandomBelow& random = random_below);

// Learns the well-formed, unknown entries while the book has room, with source as their teacher; returns how many
// were added.
size_t learn_address(NodeState& state, const AddrEntry& entry, const std::string& source = std::string());

// The name under which a peer's gossip is remembered: its advertised address, else the dialled one, else its IP.
std::string source_of(const Peer& peer);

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
