/*
 * Keeps the command table as compile-time constants and finds a row by comparing names one after
 * another. A check during compilation ties each row's position to its id, so the span can be
 * indexed by id as well as walked. The table lasts as long as the program, so spans and pointers
 * into it never dangle.
 */
#include "net/rpc_commands.h"

#include <iterator>

namespace {

// The two numbers are min_args and max_args: recentblocks with 0 and 1 may come bare or with a
// count, getblock with 1 and 1 needs its argument.
constexpr RpcCommand COMMANDS[] = {
    {RpcCommandId::GetWork, "getwork", 1, 1, "<address>", "a block template paying the address, with its target"},
    {RpcCommandId::Submit, "submit", 1, 1, "<block_hex>", "hand in a solved block"},
    {RpcCommandId::SendTx, "sendtx", 1, 1, "<tx_hex>", "hand a signed transaction to the node's pool"},
    {RpcCommandId::GetUtxos, "getutxos", 1, 1, "<address>", "the tip height and the coins of the address"},
    {RpcCommandId::ChainInfo, "chaininfo", 0, 0, "", "height, difficulty, supply, peers and more (JSON)"},
    {RpcCommandId::RecentBlocks, "recentblocks", 0, 1, "[count]",
     "the newest blocks, 12 unless counted, at most 50 (JSON)"},
    {RpcCommandId::GetBlock, "getblock", 1, 1, "<height|id>", "a block with its transactions (JSON)"},
    {RpcCommandId::GetTx, "gettx", 1, 1, "<txid>", "a transaction of the active chain (JSON)"},
    {RpcCommandId::GetSpent, "getspent", 1, 1, "<txid>", "the outputs its inputs spent, in input order (JSON)"},
    {RpcCommandId::GetAddrTxs, "getaddrtxs", 1, 1, "<address>",
     "the transactions touching the address, newest first (JSON)"},
    {RpcCommandId::GetMempool, "getmempool", 0, 0, "", "the transactions waiting in the pool (JSON)"},
    {RpcCommandId::Info, "info", 0, 0, "", "the tip height and the difficulty of the next block"},
    {RpcCommandId::GetPeerInfo, "getpeerinfo", 0, 0, "",
     "each connection: address, direction, height, traffic, score (JSON)"},
    {RpcCommandId::GetNetworkInfo, "getnetworkinfo", 0, 0, "",
     "listening port, connections in and out, addresses, bans (JSON)"},
    {RpcCommandId::GetSyncInfo, "getsyncinfo", 0, 0, "",
     "own and best height, sync progress, blocks/s, time left (JSON)"},
    {RpcCommandId::GetMiningInfo, "getmininginfo", 0, 0, "",
     "the node's miner and hash rate, the network's hash rate (JSON)"},
};

constexpr bool ids_in_table_order() {
  for (size_t i = 0; i < std::size(COMMANDS); ++i) {
    // A row out of place stops the build: were submit first, its id 1 would not match i = 0.
    if (static_cast<size_t>(COMMANDS[i].id) != i) return false;
  }
  // The loop cannot notice rows missing at the end, so the last id is compared with the size: 15 +
  // 1 == 16. A command appended to the enum must replace GetMiningInfo here.
  return static_cast<size_t>(RpcCommandId::GetMiningInfo) + 1 == std::size(COMMANDS);
}
static_assert(ids_in_table_order(), "every RpcCommandId has its row, at its own position");

}  // namespace

std::span<const RpcCommand> rpc_commands() { return COMMANDS; }

const RpcCommand* find_rpc_command(std::string_view name) {
  for (const RpcCommand& c : COMMANDS) {
    if (c.name == name) return &c;
  }
  return nullptr;
}
