// Reader for the known-answer files in tests/vectors: records of "name = value" lines separated by blank lines,
// '#' lines being comments. A missing or unreadable file yields no records, which the count checks catch.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

struct VectorRecord {
  std::map<std::string, std::string> fields;
  int line = 0;  // first line of the record, for failure messages

  const std::string& at(const std::string& name) const {
    auto it = fields.find(name);
    if (it == fields.end())
      throw std::runtime_error("vector record at line " + std::to_string(line) + " lacks " + name);
    return it->second;
  }
  bool has(const std::string& name) const { return fields.count(name) != 0; }
};

inline void PrintTo(const VectorRecord& r, std::ostream* os) { *os << "record at line " << r.line; }

// Names a parameterised case after the line of its record, so a failure points straight into the file.
inline std::string record_name(const ::testing::TestParamInfo<VectorRecord>& info) {
  return "line" + std::to_string(info.param.line);
}

inline std::vector<VectorRecord> load_vectors(const std::string& file) {
  std::vector<VectorRecord> records;
  std::ifstream in(std::string(KALTO_VECTORS_DIR) + "/" + file);
  std::string text;
  VectorRecord current;
  int line_no = 0;
  auto flush = [&] {
    if (!current.fields.empty()) records.push_back(current);
    current = VectorRecord{};
  };
  while (std::getline(in, text)) {
    ++line_no;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) {
      flush();
      continue;
    }
    if (text[0] == '#') continue;
    auto eq = text.find(" =");
    if (eq == std::string::npos) continue;
    std::string value = text.substr(eq + 2);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (current.fields.empty()) current.line = line_no;
    current.fields[text.substr(0, eq)] = value;
  }
  flush();
  return records;
}

inline std::vector<uint8_t> unhex(const std::string& s) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex digit");
  };
  if (s.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<uint8_t> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  return out;
}

inline std::string tohex(const uint8_t* p, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

template <typename Container>
std::string tohex(const Container& c) {
  return tohex(c.data(), c.size());
}
