// A request head as the explorer reads it from a local program or a browser, a byte at a time as it arrives. The
// parser never reads past what it was given; a head it calls complete ends with its blank line inside the bytes and
// within the limits, and stays complete (with the same length and request) when more bytes follow; a head it calls
// incomplete holds no blank line and is within its bound; and the Host check and the decoders take whatever the
// head carried.
#include <string>
#include <string_view>

#include "explorer/http_server.h"
#include "tests/fuzz/fuzz.h"

using explorer::HeadStatus;
using explorer::HttpLimits;
using explorer::HttpRequest;

namespace {

bool same(const HttpRequest& a, const HttpRequest& b) {
  return a.method == b.method && a.path == b.path && a.query == b.query && a.headers == b.headers &&
         a.content_length == b.content_length && a.chunked == b.chunked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  HttpLimits limits;
  limits.max_request_line = 256;  // small bounds, so inputs of fuzzing size reach them
  limits.max_head = 1024;
  limits.max_headers = 8;
  HttpRequest request;
  size_t head_bytes = 0;
  const HeadStatus status = explorer::parse_head(bytes, limits, &request, &head_bytes);
  if (status == HeadStatus::Complete) {
    FUZZ_CHECK(head_bytes >= 4 && head_bytes <= size && head_bytes <= limits.max_head, "a head's length is out of range");
    FUZZ_CHECK(bytes.substr(head_bytes - 4, 4) == "\r\n\r\n", "a complete head does not end with its blank line");
    FUZZ_CHECK(request.headers.size() <= limits.max_headers, "more headers than the bound");
    FUZZ_CHECK(!request.method.empty(), "a complete head without a method");
    // Bytes after the head (a body, the next request) change nothing about it.
    std::string longer(bytes);
    longer += "\r\n\r\nGET / HTTP/1.1\r\n\r\n";
    HttpRequest again;
    size_t again_bytes = 0;
    FUZZ_CHECK(explorer::parse_head(longer, limits, &again, &again_bytes) == HeadStatus::Complete,
               "a complete head is not complete with more bytes after it");
    FUZZ_CHECK(again_bytes == head_bytes && same(again, request), "bytes after a head changed it");
    (void)explorer::host_allowed(request.header("host"), 8080);  // any verdict will do; it must only not crash
  } else if (status == HeadStatus::Incomplete) {
    FUZZ_CHECK(bytes.find("\r\n\r\n") == std::string_view::npos, "a head with its blank line called incomplete");
    FUZZ_CHECK(size <= limits.max_head, "an incomplete head past the bound");
  }
  std::string decoded;
  if (explorer::percent_decode(bytes, true, &decoded)) {
    FUZZ_CHECK(decoded.size() <= size, "decoding made the text longer");
  }
  return 0;
}
