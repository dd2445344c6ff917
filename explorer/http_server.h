// The explorer's HTTP/1.1 server: GET and HEAD on a loopback port, one request per connection ("Connection:
// close"), with every part of a request bounded so that no local program (or web page steering a browser) can make
// it hold memory, threads or time without limit:
//  - the request line (HttpLimits::max_request_line; longer: 414) and the whole head (max_head and max_headers;
//    more: 431) must arrive within head_timeout_ms of the connection (else it is closed);
//  - a body is read and dropped up to max_body bytes; a longer one, or one in chunks, gets 413 and the connection
//    is closed without reading it;
//  - the Host header must name 127.0.0.1 or localhost with the server's own port (anything else: 403), so a page
//    of another site cannot reach the explorer through a name that resolves to the loopback address;
//  - a reply must be taken within write_timeout_s; at most max_connections connections are served at once, and a
//    newcomer beyond that displaces the connection that has been sending its head the longest (or is closed).
// Protocol errors are answered with the page error_page builds; every other request goes to the handler. Nothing
// here throws; a failed read or write closes its connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace explorer {

struct HttpLimits {
  size_t max_request_line = 8 * 1024;
  size_t max_head = 16 * 1024;
  size_t max_headers = 64;
  size_t max_body = 8 * 1024;
  int head_timeout_ms = 10'000;
  int write_timeout_s = 10;
  size_t max_connections = 64;
};

struct HttpRequest {
  std::string method;
  std::string path;  // percent-decoded, without the query
  std::vector<std::pair<std::string, std::string>> query;    // decoded; '+' is a space
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, values trimmed
  uint64_t content_length = 0;
  bool chunked = false;  // any Transfer-Encoding

  // The first value of the query parameter or header, or "" when there is none.
  std::string param(std::string_view name) const;
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides the server's own
};

enum class [[nodiscard]] HeadStatus {
  Complete,     // *head_bytes holds the head's length, blank line included
  Incomplete,   // no blank line yet, and within the limits
  LineTooLong,  // 414
  TooLarge,     // 431
  Bad,          // 400
};

// Reads a request head from the bytes received so far.
[[nodiscard]] HeadStatus parse_head(std::string_view bytes, const HttpLimits& limits, HttpRequest* out,
                                    size_t* head_bytes);

// %XX sequences decoded (plus_is_space also turns '+' into a space); false for a bad or truncated sequence.
[[nodiscard]] bool percent_decode(std::string_view text, bool plus_is_space, std::string* out);

// Host values the explorer answers: "127.0.0.1:<port>" or "localhost:<port>" (any case).
[[nodiscard]] bool host_allowed(std::string_view host, uint16_t port);

// The status line, the headers (Content-Type, Content-Length, Connection: close, extra, then response.headers),
// a blank line and the body (left out for HEAD).
std::string format_response(const HttpResponse& response, bool head_only,
                            const std::vector<std::pair<std::string, std::string>>& extra);

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using ErrorPage = std::function<HttpResponse(int status)>;

class HttpServer {
 public:
  HttpServer(HttpLimits limits, std::vector<std::pair<std::string, std::string>> default_headers,
             HttpHandler handler, ErrorPage error_page);
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on ip:port; false (nothing left open) when it cannot.
  [[nodiscard]] bool bind(const char* ip, uint16_t port);
  // Accepts and serves until accepting fails for good (a lack of descriptors is waited out). Requires bind.
  void serve();

 private:
  struct Connection {
    int fd = -1;
    bool reading_head = true;
    int64_t since_ms = 0;
    bool displaced = false;
  };

  void run(int fd, uint64_t id);
  [[nodiscard]] bool admit(int fd, uint64_t* id);
  void leave(uint64_t id);
  void head_read(uint64_t id);
  void reply(int fd, const HttpResponse& response, bool head_only);

  HttpLimits limits_;
  std::vector<std::pair<std::string, std::string>> default_headers_;
  HttpHandler handler_;
  ErrorPage error_page_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;  // guards connections_ and next_id_
  std::map<uint64_t, Connection> connections_;
  uint64_t next_id_ = 0;
};

}  // namespace explorer
