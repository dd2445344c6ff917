/*
 * Exercises the text side of the explorer's HTTP server without opening a socket: parsing a
 * request head from a string, deciding whether a Host value is acceptable, and formatting a
 * response. The head tests go through the parse helper, which hands the parser all the bytes
 * received so far and returns its status. The remaining tests call the explorer functions directly
 * and compare with literal results.
 */
#include "explorer/http_server.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using explorer::HeadStatus;
using explorer::HttpLimits;
using explorer::HttpRequest;

// Parses under the default limits. A caller interested in the status alone leaves both pointers
// null, and the locals take the other results.
HeadStatus parse(const std::string& bytes, HttpRequest* out = nullptr, size_t* head = nullptr) {
  HttpRequest r;
  size_t n = 0;
  HeadStatus s = explorer::parse_head(bytes, HttpLimits{}, out ? out : &r, head ? head : &n);
  return s;
}

TEST(HttpHead, ReadsTheRequestLineQueryAndHeaders) {
  HttpRequest r;
  size_t head = 0;
  // %41 decodes to A, which makes the path /block/Ab. In the query a plus sign is a space, and %26
  // may be decoded only after the split at each ampersand, or q would end at "a b".
  const std::string text =
      "GET /block/%41b?q=a+b%26c&page=2&flag HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nX-Thing:  spaced  \r\n"
      "Content-Length: 3\r\n\r\nabc";
  ASSERT_EQ(parse(text, &r, &head), HeadStatus::Complete);
  // The head reaches through the blank line, so the three body bytes are left out of its length.
  EXPECT_EQ(head, text.size() - 3);
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.path, "/block/Ab");
  EXPECT_EQ(r.param("q"), "a b&c");
  EXPECT_EQ(r.param("page"), "2");
  EXPECT_EQ(r.param("flag"), "");
  EXPECT_EQ(r.header("host"), "127.0.0.1:8080");
  EXPECT_EQ(r.header("x-thing"), "spaced");
  EXPECT_EQ(r.content_length, 3u);
  EXPECT_FALSE(r.chunked);
}

// Every bound and every malformed part has its answer; a head still arriving within the bounds is incomplete.
TEST(HttpHead, BoundsAndMalformedHeads) {
  const HttpLimits limits;
  std::string many = "GET / HTTP/1.1\r\n";
  // The bound is inclusive on purpose: this makes one header more than the limit.
  for (size_t i = 0; i <= limits.max_headers; ++i) many += "X-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    std::string bytes;
    HeadStatus status;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a", HeadStatus::Incomplete},
      {"GET /" + std::string(limits.max_request_line, 'a'), HeadStatus::LineTooLong},
      {"GET /" + std::string(limits.max_request_line, 'a') + " HTTP/1.1\r\n\r\n", HeadStatus::LineTooLong},
      {"GET / HTTP/1.1\r\nX: " + std::string(limits.max_head, 'a'), HeadStatus::TooLarge},
      {many + "\r\n", HeadStatus::TooLarge},
      {"GET / HTTP/1.1\r\n\r\n", HeadStatus::Complete},
      {"GET / HTTP/1.0\r\n\r\n", HeadStatus::Complete},
      {"GET / HTTP/2.0\r\n\r\n", HeadStatus::Bad},
      {"GET http://x/ HTTP/1.1\r\n\r\n", HeadStatus::Bad},
      {"GET  / HTTP/1.1\r\n\r\n", HeadStatus::Bad},
      {"GET /%zz HTTP/1.1\r\n\r\n", HeadStatus::Bad},
      {"GET /%4 HTTP/1.1\r\n\r\n", HeadStatus::Bad},
      {"GET /%0a HTTP/1.1\r\n\r\n", HeadStatus::Bad},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", HeadStatus::Bad},
      {"GET / HTTP/1.1\r\nBad Name: 1\r\n\r\n", HeadStatus::Bad},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", HeadStatus::Bad},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", HeadStatus::Bad},
      {"GET / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", HeadStatus::Bad},
  };
  for (const Case& c : cases) EXPECT_EQ(parse(c.bytes), c.status) << c.bytes.substr(0, 60);
  HttpRequest r;
  // A chunked body does not make the head bad; the parser accepts it and sets the flag, leaving
  // the decision to its caller.
  ASSERT_EQ(parse("POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", &r), HeadStatus::Complete);
  EXPECT_TRUE(r.chunked);
}

TEST(HttpHost, OnlyTheLoopbackNamesWithTheOwnPort) {
  // The name and the port must both match in full, with letter case ignored in the name. A missing
  // port is refused like a wrong one, and x.localhost shows that a matching ending is not enough.
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {{"127.0.0.1:8080", true}, {"localhost:8080", true},   {"LocalHost:8080", true},
               {"127.0.0.1", false},     {"localhost", false},       {"127.0.0.1:8081", false},
               {"evil.example:8080", false}, {"127.0.0.2:8080", false}, {"", false},
               {"x.localhost:8080", false},  {":8080", false}};
  for (const Case& c : cases) EXPECT_EQ(explorer::host_allowed(c.host, 8080), c.ok) << c.host;
}

TEST(HttpResponse, StatusHeadersAndBodyHeadLeavesTheBodyOut) {
  explorer::HttpResponse r;
  r.status = 302;
  r.body = "hi";
  r.headers.emplace_back("Location", "/block/1");
  EXPECT_EQ(explorer::format_response(r, false, {{"X-A", "1"}}),
            "HTTP/1.1 302 Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 2\r\n"
            "Connection: close\r\nX-A: 1\r\nLocation: /block/1\r\n\r\nhi");
  // Searching the whole response works because none of its header lines contains "hi".
  EXPECT_EQ(explorer::format_response(r, true, {}).find("hi"), std::string::npos);
}

}  // namespace
