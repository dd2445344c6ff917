// The commands of the node's RPC port, declared once: each one's name, how many arguments it takes, its argument as
// a usage line shows it and one line of help. The node dispatches requests by this table, quorix-cli checks command
// lines against it and writes its usage from it. A name the table lacks is found as nullptr.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// One per command, in table order; the node's dispatcher switches on it, so a command added here without a
// handler there fails to compile (-Wswitch).
enum class RpcCommandId : uint8_t {
  GetWork,
  Submit,
  SendTx,
  GetUtxos,
  ChainInfo,
  RecentBlocks,
  GetBlock,
  GetTx,
  GetSpent,
  GetAddrTxs,
  GetMempool,
  Info,
  GetPeerInfo,
  GetNetworkInfo,
  GetSyncInfo,
  GetMiningInfo,
};

// The node takes a request whatever its argument (a missing or unexpected one gets the command's own error reply
// or is ignored); the argument counts are what a client lets through.
struct RpcCommand {
  RpcCommandId id;
  std::string_view name;
  size_t min_args;
  size_t max_args;
  std::string_view argument;  // as the usage shows it; empty when the command takes none
  std::string_view help;
};

// Every command, in the order of RpcCommandId (which is the order quorix-cli's usage lists them in).
std::span<const RpcCommand> rpc_commands();

// The command named exactly name (case-sensitive), or nullptr.
[[nodiscard]] const RpcCommand* find_rpc_command(std::string_view name);
