// The peer protocol: the per-connection message loop and the handler of every peer message (handshake, address
// gossip, batch sync, blocks and transactions), run on the connection's own thread. A payload that cannot be parsed
// throws ReaderError out of its handler; the loop scores that as a malformed message and ends the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chain/primitives.h"
#include "node/node_state.h"

constexpr uint64_t DEFAULT_SYNC_BATCH = 500;
constexpr uint64_t MAX_SYNC_BATCH = 100000;
constexpr uint64_t ORPHAN_REWIND = 25;

// QUORIX_SYNC_BATCH read like strtoull in base 10; unset, 0, above MAX_SYNC_BATCH, negative or digit-less text give
// DEFAULT_SYNC_BATCH.
[[nodiscard]] uint64_t parse_sync_batch(const char* value);
// The process's batch size, read from the environment once on first use (thread-safe).
uint64_t sync_batch();

// Where to ask again after an orphan: rewind below the tip, or height 1 for a short chain.
inline uint64_t orphan_request_start(uint64_t tip_height, uint64_t rewind = ORPHAN_REWIND) {
  return tip_height > rewind ? tip_height - rewind : 1;
}
// The distance of an orphan request after one that went `last` below the tip without connecting: ORPHAN_REWIND at
// first (last 0), then twice as far each time, so a fork of any depth is reached in a few requests.
inline uint64_t next_orphan_rewind(uint64_t last) {
  if (last == 0) return ORPHAN_REWIND;
  return last > UINT64_MAX / 2 ? last : 2 * last;
}

// A peer's orphans make us ask it again at most once per ORPHAN_REQUEST_GAP_NS: a flood of made-up blocks must not
// turn into a flood of requests, each answered with up to a batch of blocks. A real sync never waits on this: it is
// driven by the batches, not by orphans.
constexpr int64_t ORPHAN_REQUEST_GAP_NS = 5'000'000'000;
// True when a request is due at now_ns, which then becomes *last_request_ns (0 = never asked).
[[nodiscard]] inline bool orphan_request_due(int64_t* last_request_ns, int64_t now_ns) {
  if (*last_request_ns != 0 && now_ns - *last_request_ns < ORPHAN_REQUEST_GAP_NS) return false;
  *last_request_ns = now_ns;
  return true;
}

// The height a block's coinbase claims (its unlock, 8 bytes LE); 0 when the first transaction holds no such input.
// Unchecked for an orphan, so it only ever steers which blocks we ask for.
uint64_t claimed_height(const Block& b);

// What an orphan from peer (claiming height `claimed`, our tip at tip_height) makes us ask the peer for: the start
// height of an MSG_GETBLOCKS, or 0 for nothing. The first block of the answer to our last orphan request (the one
// claiming its start height) being an orphan again means the fork lies deeper: that asks at once from twice as far
// below the tip, down to height 1, whatever the gap. Any other orphan asks only when orphan_request_due allows, from
// ORPHAN_REWIND below the tip, or further while the peer's blocks have not connected since the last request. Never
// from above the orphan's parent (claimed - 1), whose block we lack. Updates the peer's orphan fields.
uint64_t plan_orphan_request(Peer& peer, uint64_t tip_height, uint64_t claimed, int64_t now_ns);
// A block from peer was accepted, or known already where our last orphan request started: the branch connects,
// and the next orphan starts the schedule afresh.
void orphan_requests_connected(Peer& peer);

// Runs one connection until it ends or the node stops: the handshake, then every message in arrival order. The peer
// must already be in the table; it is removed at the end, and "peer disconnected" logged unless the node stops.
// Requires: no global lock held.
void message_loop(NodeState& state, const std::shared_ptr<Peer>& peer);

// Peer-message handlers, one per message type. They return false when the connection must end.
// Requires: no global lock held (each takes the locks it needs itself).

// The other side's version: a wrong magic bans its IP, a self-connection (our own nonce) or another genesis ends
// the connection. Otherwise learns its advertised address (peers.dat follows when the book changed), marks a
// dialled address as having worked, closes the peer a rotation's replacement replaces, queues our pool's txids
// for announcement, asks for addresses, and starts a batch sync when the peer is higher.
[[nodiscard]] bool handle_version(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload);
// Answers with the addresses addresses_to_share picks; the payload is not read.
[[nodiscard]] bool handle_getaddr(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload);
// Learns the addresses; saves peers.dat and logs only when one was new.
[[nodiscard]] bool handle_addr(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload);
// Sends one batch of blocks from the asked height (nothing when it is above our tip).
[[nodiscard]] bool handle_getblocks(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload);
// Hands the block to process_block. Accepted: asks for the next batch when the sync target is reached and the peer
// is still higher. An orphan asks again as plan_orphan_request says; a duplicate is ignored; any other rejection
// scores POINTS_INVALID_BLOCK and ends the connection.
[[nodiscard]] bool handle_block(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload);
// Blocks from one peer that arrived one right after another (see message_loop), handled as handle_block handles
// each, in order, after precheck_blocks hashed their headers on every core. A payload that cannot be parsed
// throws ReaderError once the blocks before it are handled; false (end the connection) as soon as one block's
// handling says so or the node stops, and the blocks after it are dropped unhandled, as if they had never been read.
[[nodiscard]] bool handle_blocks(NodeState& state, Peer& peer, const std::vector<std::vector<uint8_t>>& payloads);
// A batch holds at most block_batch_limit blocks, and stops growing at BLOCK_BATCH_BYTES.
constexpr size_t BLOCK_BATCH_BYTES = 8 << 20;
// Hands the transaction to process_tx. A refusal an honest peer can cause (tx_refusal_is_innocent) is ignored; any
// other scores POINTS_INVALID_TX ("invalid transaction: " + the reason) and ends the connection.
[[nodiscard]] bool handle_tx(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload);
// The mempool refusals that cost the sender nothing: a missing or spent input (a race with a block), an input a
// pooled transaction spends (the same payment again, or its rival), an immature coinbase (the peer is a block
// ahead) and a full pool.
[[nodiscard]] bool tx_refusal_is_innocent(const std::string& reason);
// A peer's pool announcement: asks (MSG_GETTX) for the listed txids that are neither in our pool nor on our chain.
[[nodiscard]] bool handle_inv_tx(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload);
// Sends the asked transactions that are in our pool as MSG_TX, each taking one message of the asker's flood
// allowance (an asker that overdraws it is flooding).
[[nodiscard]] bool handle_gettx(NodeState& state, Peer& peer, const std::vector<uint8_t>& payload);
