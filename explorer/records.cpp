#include "explorer/records.h"

#include <charconv>
#include <string_view>

namespace explorer {

namespace {

using nlohmann::json;

bool read_u64(const json& j, const char* key, uint64_t* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) {
    return false;
  }
  *out = it->get<uint64_t>();
  return true;
}

bool read_text(const json& j, const char* key, std::string* out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// Plain decimal digits and nothing else.
bool read_decimal(std::string_view text, uint64_t* out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Splits off the text up to the next `sep` (or the end).
std::string_view take(std::string_view* rest, char sep) {
  size_t at = rest->find(sep);
  std::string_view head = rest->substr(0, at);
  rest->remove_prefix(at == std::string_view::npos ? rest->size() : at + 1);
  return head;
}

}  // namespace

bool summarize_block(const json& block, BlockSummary* out) {
  if (!block.is_object()) return false;
  BlockSummary s;
  uint64_t bits = 0;
  auto diff = block.find("diff");
  auto txs = block.find("txs");
  if (!read_u64(block, "height", &s.height) || !read_text(block, "hash", &s.hash) ||
      !read_text(block, "prev", &s.prev) || !read_u64(block, "time", &s.time) ||
      !read_u64(block, "size", &s.size) || !read_u64(block, "bits", &bits) || bits > UINT32_MAX ||
      diff == block.end() || !diff->is_number() || txs == block.end() || !txs->is_array()) {
    return false;
  }
  s.bits = static_cast<uint32_t>(bits);
  s.diff = diff->get<double>();
  s.txs = txs->size();
  *out = std::move(s);
  return true;
}

bool parse_utxos(const std::string& reply, std::vector<Coin>* coins, std::string* reason) {
  reason->clear();
  std::string_view rest = reply;
  if (rest.substr(0, 4) == "ERR ") {
    *reason = reply.substr(4);
    return false;
  }
  // Entries are separated by single spaces, so no whole reply ends in one.
  if (rest.substr(0, 3) != "OK " || rest.back() == ' ') return false;
  rest.remove_prefix(3);
  uint64_t height = 0;
  uint64_t count = 0;
  if (!read_decimal(take(&rest, ' '), &height) || !read_decimal(take(&rest, ' '), &count)) return false;
  std::vector<Coin> found;
  while (!rest.empty()) {
    std::string_view entry = take(&rest, ' ');
    Coin c;
    c.txid = std::string(take(&entry, ':'));
    uint64_t flag = 0;
    if (c.txid.empty() || !read_decimal(take(&entry, ':'), &c.index) ||
        !read_decimal(take(&entry, ':'), &c.amount) || !read_decimal(take(&entry, ':'), &c.height) ||
        !read_decimal(take(&entry, ':'), &flag) || flag > 1 || !entry.empty()) {
      return false;
    }
    c.coinbase = flag == 1;
    found.push_back(std::move(c));
  }
  if (found.size() != count) return false;
  *coins = std::move(found);
  return true;
}

}  // namespace explorer
