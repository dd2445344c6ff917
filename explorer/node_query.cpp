#include "explorer/node_query.h"

#include <unordered_set>
#include <utility>

namespace explorer {

using nlohmann::json;

bool NodeQuery::call(const std::string& request, std::string* reply) const {
  return rpc_call("127.0.0.1", port_, limits_, request, reply, LOCAL_REPLY_LIMIT);
}

Reply NodeQuery::query(const std::string& command, const std::string& argument) const {
  Reply r;
  std::string text;
  if (!call(argument.empty() ? command : command + " " + argument, &text)) return r;
  r.json = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!r.json.is_object() && !r.json.is_array()) {
    r.outcome = Outcome::Unreadable;
    r.reason = text.substr(0, 200);
    r.json = json();
    return r;
  }
  auto error = r.json.is_object() ? r.json.find("error") : r.json.end();
  if (error != r.json.end()) {
    r.outcome = Outcome::Rejected;
    r.reason = error->is_string() ? error->get<std::string>() : error->dump();
    return r;
  }
  r.outcome = Outcome::Ok;
  return r;
}

Reply NodeQuery::utxos(const std::string& address, std::vector<Coin>* coins) const {
  Reply r;
  std::string text;
  if (!call("getutxos " + address, &text)) return r;
  if (parse_utxos(text, coins, &r.reason)) {
    r.outcome = Outcome::Ok;
  } else if (text.rfind("ERR ", 0) == 0) {
    r.outcome = Outcome::Rejected;
  } else {
    r.outcome = Outcome::Unreadable;
    r.reason = text.substr(0, 200);
  }
  return r;
}

FetchBlock fetch_from(const NodeQuery& node) {
  return [&node](const std::string& id, BlockSummary* out, std::string* reason) {
    Reply r = node.query("getblock", id);
    if (r.outcome == Outcome::Ok && !summarize_block(r.json, out)) {
      r.outcome = Outcome::Unreadable;
      r.reason = "a getblock reply without the fields of a block";
    }
    *reason = r.reason;
    return r.outcome;
  };
}

Outcome BlockCache::walk(const std::string& tip_id, size_t count, const FetchBlock& fetch,
                         std::vector<BlockSummary>* out, std::string* reason) {
  std::vector<BlockSummary> found;
  std::vector<BlockSummary> fetched;
  std::string id = tip_id;
  Outcome outcome = Outcome::Ok;
  while (found.size() < count) {
    BlockSummary s;
    bool cached = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = blocks_.find(id);
      if (it != blocks_.end()) {
        s = it->second;
        cached = true;
      }
    }
    // The node is asked without the cache's lock held: a slow node must not stall the other pages' lookups.
    if (!cached) {
      outcome = fetch(id, &s, reason);
      if (outcome != Outcome::Ok) break;
    }
    // The node's own answer is checked against the walk, so a wrong id or height cannot send it round in circles
    // or mix two chains in one chart.
    if (s.hash != id || (!found.empty() && s.height + 1 != found.back().height)) {
      *reason = "the node's blocks do not link up at " + id;
      outcome = Outcome::Unreadable;
      break;
    }
    if (!cached) fetched.push_back(s);
    found.push_back(s);
    if (s.height == 0) break;
    id = s.prev;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (BlockSummary& s : fetched) blocks_.emplace(s.hash, std::move(s));
  if (outcome != Outcome::Ok) {
    // What was fetched before the failure is kept, so the next walk goes on from there instead of asking for the
    // same blocks again; past two windows the oldest entries go.
    std::unordered_set<std::string> keep;
    for (const BlockSummary& s : found) keep.insert(s.hash);
    for (auto it = blocks_.begin(); it != blocks_.end() && blocks_.size() > 2 * count;) {
      it = keep.count(it->first) ? std::next(it) : blocks_.erase(it);
    }
    return outcome;
  }
  std::unordered_set<std::string> keep;
  for (const BlockSummary& s : found) keep.insert(s.hash);
  for (auto it = blocks_.begin(); it != blocks_.end();) {
    it = keep.count(it->first) ? std::next(it) : blocks_.erase(it);
  }
  *out = std::move(found);
  return Outcome::Ok;
}

size_t BlockCache::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.size();
}

}  // namespace explorer
