// The operator's queries: getpeerinfo (the connections), getnetworkinfo (listening, connection counts, the address
// book and bans), getsyncinfo (how far behind the peers the node is) and getmininginfo (its miner and the
// network's hash rate), as compact one-line JSON like the explorer's. Each comes in two steps: read_* copies the
// figures, taking the locks it needs one at a time and each only for a copy, and the *_json writer formats the
// copy without any lock. Nothing here fails; a figure not known is written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/chainstate.h"
#include "node/node_state.h"
#include "node/sync_progress.h"

// getmininginfo's network hash rate spans this many of the newest blocks.
constexpr uint64_t NET_HASHRATE_BLOCKS = 120;

// text as a JSON string, quotes included: '"', '\' and every byte outside printable ASCII escaped (other bytes as
// \u00XX, read as Latin-1), so a host name given on the command line cannot break the reply or its encoding.
std::string json_string(std::string_view text);

struct PeerRow {
  uint64_t id = 0;
  std::string address;     // outbound: "host:port" as dialled; inbound: the remote end "ip:port"
  bool outbound = false;
  std::string advertised;  // ip + ":" + its listen port, or empty
  bool handshake = false;  // its MSG_VERSION was taken
  uint64_t height = 0;     // the height it announced
  int64_t connected_at = 0;        // calendar seconds
  uint64_t connected_seconds = 0;
  uint64_t bytes_sent = 0, bytes_received = 0, messages_sent = 0, messages_received = 0;
  int32_t misbehaviour = 0;        // its IP's points
  uint64_t last_block_height = 0;  // the last block from it we accepted (both 0 when none)
  int64_t last_block_at = 0;
  std::optional<double> rtt_ms;
};
// Every open connection in the peer table's order (peers_lock for the copy, then ban_lock for the scores).
std::vector<PeerRow> read_peers(NodeState& state, int64_t now_ns);
// [{"id":…,"addr":"…","direction":"inbound"|"outbound","advertised":"…","handshake":…,"height":…,"conntime":…,
// "connected_secs":…,"bytes_sent":…,"bytes_recv":…,"msgs_sent":…,"msgs_recv":…,"misbehaviour":…,
// "last_block":…,"last_block_time":…,"rtt_ms":…|null},…]
std::string peerinfo_json(const std::vector<PeerRow>& rows);

struct NetworkInfo {
  std::string net;
  uint16_t port = 0;
  size_t inbound = 0, outbound = 0;
  size_t addresses = 0;  // in the address book
  size_t banned = 0;     // IPs whose ban still runs
};
// Each of peers_lock, addr_lock and ban_lock in turn.
NetworkInfo read_network(NodeState& state, int64_t now);
// {"version":1,"software":"quorixd <version>","net":…,"port":…,"connections":…,"inbound":…,"outbound":…,
// "addresses":…,"banned":…,"time_offset":null}. The peer protocol carries no clock, so the offset is never known.
std::string networkinfo_json(const NetworkInfo& info);

// {"height":…,"best":…,"syncing":…,"progress":…,"blocks_per_sec":…,"eta_secs":…|null}; progress in percent rounded
// down to one decimal, the rate with two.
std::string syncinfo_json(const SyncFigures& figures);

struct MiningInfo {
  uint32_t threads = 0;
  double hashrate = 0;  // this node's miner threads, hashes per second over the last minute
  uint64_t blocks_found = 0;
  double net_hashrate = 0;
  double difficulty = 0;  // of the next block
};
// The chain's part: the next block's difficulty and the network's hash rate (see net_hashrate).
// Requires: chain_lock held.
MiningInfo read_mining_chain(const ChainState& chain);
// The miner's part, added to info without any lock.
void read_miner(const MiningStats& mining, int64_t now_ns, MiningInfo* info);
// {"mining":…,"threads":…,"hashrate":…,"blocks_found":…,"net_hashrate":…,"difficulty":…}
std::string mininginfo_json(const MiningInfo& info);

// The network's hashes per second as its newest blocks show them: the work their bits ask for (expected_hashes)
// over the time from the parent of the oldest to the newest, for up to `blocks` blocks above height 1 (the genesis
// block's fixed time says nothing of mining). Where that cannot tell (no block above height 1, or times that do
// not rise), the difficulty's own figure: expected_hashes of the next block's bits per target spacing.
// Requires: chain_lock held.
double net_hashrate(const ChainState& chain, uint64_t blocks = NET_HASHRATE_BLOCKS);
