// The explorer's pages as pure functions from the node's parsed replies to whole HTML documents: no I/O, no clock,
// no script. Every value that came from the node (or from the request) reaches the page through html_escape, so
// a reply holding markup shows as text; a reply of an unexpected shape shows blanks or "?", never an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "explorer/records.h"

namespace explorer {

// How many blocks the home page's table lists and its charts span.
inline constexpr size_t HOME_TABLE_BLOCKS = 20;
inline constexpr size_t CHART_BLOCKS = 500;
// Rows per table on an address page; ?page= picks the slice.
inline constexpr size_t ADDRESS_PAGE_ROWS = 200;

// The one escape for text and attribute values: & < > " ' become entities, every other byte stays.
std::string html_escape(std::string_view text);

// Base units as coins with eight decimals: 150000000 -> "1.50000000".
std::string format_amount(uint64_t units);
// Calendar seconds as "YYYY-MM-DD HH:MM:SS UTC".
std::string format_time(uint64_t seconds);

// One line chart as an inline <svg> element with its own axes and labels, drawn for any number of points
// (none gives an empty frame saying so); y runs from min(0, lowest) to the highest value.
struct ChartPoint {
  double x = 0;
  double y = 0;
};
std::string svg_chart(std::string_view title, const std::vector<ChartPoint>& points);

// The two home charts from summaries newest first: difficulty per block over the newest CHART_BLOCKS, and the
// seconds from each block's parent to it, for the blocks of that span whose parent is listed too. The genesis
// block's fixed time says nothing about mining, so no interval ends at height 1.
std::vector<ChartPoint> difficulty_points(const std::vector<BlockSummary>& newest_first);
std::vector<ChartPoint> interval_points(const std::vector<BlockSummary>& newest_first);

// The hashes a block's bits ask for on average: 2^256 over the target they encode (at least 1), for bits whose
// target fits in 256 bits, as every block's does.
double expected_hashes(uint32_t bits);
// The blocks a hash-rate point spans: enough to smooth out the luck of single blocks.
inline constexpr size_t HASHRATE_WINDOW = 24;
// The network's hash rate at each of the newest CHART_BLOCKS blocks: the work the bits of up to HASHRATE_WINDOW
// consecutive blocks ending at it ask for, over the time from the parent of the oldest of them to it. Blocks whose
// parent is not listed (or is the genesis block) end a window; a point whose time span is not positive is left
// out.
std::vector<ChartPoint> hashrate_points(const std::vector<BlockSummary>& newest_first);

// Hashes per second with a unit: "950.00 H/s", "12.35 kH/s", "1.50 MH/s", up to EH/s.
std::string format_hashrate(double per_second);
// Seconds as "45s", "12m 05s", "3h 07m" or "2d 04h".
std::string format_duration(uint64_t seconds);

// Home: chaininfo's figures, the newest HOME_TABLE_BLOCKS of `newest_first` and the three charts (difficulty,
// block interval and hash rate); reloads itself every 10 seconds.
std::string render_home(const nlohmann::json& chaininfo, const std::vector<BlockSummary>& newest_first);
// A getblock reply.
std::string render_block(const nlohmann::json& block);
// A gettx reply; sources maps a spent output's txid to that transaction's gettx reply, for the inputs' addresses
// and amounts and the fee (left out when a source is missing).
std::string render_tx(const nlohmann::json& tx, const nlohmann::json& sources);
// A transaction only in the pool: its getmempool entry.
std::string render_pending_tx(const nlohmann::json& pool_entry);
// An address as typed, its getaddrtxs reply and its coins; page counts from 1 and picks ADDRESS_PAGE_ROWS rows of
// each table.
std::string render_address(std::string_view address, const nlohmann::json& history, const std::vector<Coin>& coins,
                           size_t page);
// The node's connections and its sync and mining state: the getpeerinfo, getnetworkinfo, getsyncinfo and
// getmininginfo replies. Reloads itself every 10 seconds.
std::string render_network(const nlohmann::json& peers, const nlohmann::json& network, const nlohmann::json& sync,
                           const nlohmann::json& mining);
// A getmempool reply.
std::string render_mempool(const nlohmann::json& pool);
// Any failure: the status, a title and a detail (for instance the node's reason).
std::string render_error(int status, std::string_view title, std::string_view detail);

}  // namespace explorer
