// The address book: known peer addresses "host:port", the rules for learning them (from the command line, seeds,
// handshakes and MSG_ADDR gossip) and the peers.dat file. Functions taking a NodeState take addr_lock themselves.
//
// The book holds at most MAX_ADDR_BOOK addresses learned while running, and one source (a peer's host, whatever
// ports it connects from or advertises) at most MAX_ADDRS_PER_SOURCE of them, so gossip from a few hosts cannot
// crowd out the rest. When it is full a new address takes the place of one from the source with the most
// addresses, never of one that this process has completed a handshake with, is connected to, or was given at
// start-up. peers.dat keeps its format (one address per line); it is written at most once per PEERS_WRITE_GAP_NS.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "net/messages.h"
#include "node/node_state.h"

constexpr size_t MAX_ADDR_BOOK = 2000;
constexpr size_t MAX_ADDRS_PER_SOURCE = 200;
constexpr size_t MAX_HOST_BYTES = 255;
constexpr int64_t PEERS_WRITE_GAP_NS = 5'000'000'000;

// Host before the first ':' and the text after it read like atol, cut to 16 bits. Requires: a contains ':'.
std::pair<std::string, uint16_t> split_address(const std::string& a);

// A host learned from a peer ends up in the line-based peers.dat and is split again at ':', so it must be
// non-empty, at most 255 bytes, and free of control characters, blanks and ':'.
[[nodiscard]] bool gossip_host_ok(const std::string& host);

// A uniform choice of a number below n (n >= 1). The node draws from the kernel's random source; tests pass their
// own generator wherever a choice is made.
using RandomBelow = std::function<uint64_t(uint64_t n)>;
// crypto/random.h without modulo bias; should the kernel refuse, a generator seeded from the clock, since a choice
// of peers needs to be unpredictable to outsiders but guards no secret.
uint64_t random_below(uint64_t n);

// The source of the addresses given at start-up (built-in seeds and the command line); these are never evicted
// and not held to MAX_ADDRS_PER_SOURCE.
constexpr const char* START_UP_SOURCE = "start-up";

// Inserts a (if it holds ':', is not a self address and the book has room or can make it, see above), remembering
// source as its teacher unless it was known already. Writes no file. True when the book gained it.
bool add_address(NodeState& state, const std::string& a, const std::string& source = START_UP_SOURCE,
                 const RandomBelow& random = random_below);

// A uniform random sample of up to MAX_ADDR_SEND addresses of the book, as MSG_ADDR entries: every asker and every
// request gets its own, so gossip spreads the whole book rather than the part that sorts first.
std::vector<AddrEntry> addresses_to_share(NodeState& state, const RandomBelow& random = random_below);

// Learns a well-formed, unknown entry when the book has room or can make it, with source as its teacher; returns
// how many were added (0 or 1).
size_t learn_address(NodeState& state, const AddrEntry& entry, const std::string& source = std::string(),
                     const RandomBelow& random = random_below);

// Takes a out of the book and its bookkeeping. Requires: addr_lock held.
void forget_address_locked(NodeState& state, const std::string& a);

// A dialled address completed its handshake: it is kept when the book is full.
void note_address_worked(NodeState& state, const std::string& a);

// The source under which a peer's gossip is remembered: its host (the inbound IP, or the dialled host text), so
// one host counts once whatever its ports.
std::string source_of(const Peer& peer);

// peers.dat text: one address per line; a '\r' before '\n' is not part of the address; empty lines and lines
// without ':' are skipped.
[[nodiscard]] std::vector<std::string> parse_peers_text(const std::string& text);
std::string format_peers_text(const std::set<std::string>& book);

// Loads path into the book (no size limit, self addresses not consulted). A missing or unreadable file (a folder,
// say) changes nothing.
void load_peers_file(NodeState& state, const std::string& path = PEERS_FILE);
// Replaces path atomically with the whole book. A failure is logged once (see FileSaves) and otherwise ignored:
// the next change writes the whole book again.
void write_peers_file(NodeState& state, const std::string& path = PEERS_FILE);

// The book changed: peers.dat is written now when it was last written at least PEERS_WRITE_GAP_NS before now_ns,
// and otherwise left for flush_peers_file (a handshake or a gossip message each rewriting and syncing the file
// would let any peer keep the disk busy).
void note_book_changed(NodeState& state, int64_t now_ns = monotonic_ns(), const std::string& path = PEERS_FILE);
// Writes peers.dat when a change waits and the gap has passed; the connection manager calls it on every pass.
void flush_peers_file(NodeState& state, int64_t now_ns = monotonic_ns(), const std::string& path = PEERS_FILE);
// Writes peers.dat when a change waits, whatever the gap: the node is stopping, and no later pass would write it.
void finish_peers_file(NodeState& state, const std::string& path = PEERS_FILE);
