// Misbehaviour points and bans, keyed by the peer's IP text (the dialled host text for outbound peers). Points add
// up and never decay; at BAN_THRESHOLD or more the IP is banned for BAN_SECONDS and its score forgotten. Bans only
// refuse inbound connections. All functions take ban_lock themselves and log outside it.
#pragma once

#include <cstdint>
#include <string>

#include "node/node_state.h"

constexpr int32_t BAN_THRESHOLD = 100;
constexpr int64_t BAN_SECONDS = 3600;
constexpr int32_t POINTS_FLOOD = 50;
constexpr int32_t POINTS_MALFORMED = 50;
constexpr int32_t POINTS_INVALID_BLOCK = 100;
constexpr int32_t POINTS_INVALID_TX = 100;

// Adds points; logs "misbehaving ..." or, at BAN_THRESHOLD or more, bans with reason + ", score " + total. Returns
// the total (0 after a ban, as the score is forgotten). An empty ip does nothing.
int32_t add_misbehaviour(NodeState& state, const std::string& ip, int32_t points, const std::string& reason,
                         int64_t now = calendar_now());

// Bans ip until now + BAN_SECONDS and forgets its score; logs "banned <ip> (<reason>)". An empty ip does nothing.
void ban_ip(NodeState& state, const std::string& ip, const std::string& reason, int64_t now = calendar_now());

// True while ip's ban runs (now earlier than its end). Expired entries stay in place.
[[nodiscard]] bool is_banned(NodeState& state, const std::string& ip, int64_t now = calendar_now());
