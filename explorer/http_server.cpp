/*
 * Answers one HTTP request per connection, with a detached thread for each. serve() accepts,
 * admit() registers the descriptor under an id or refuses it, and run() reads the head, replies,
 * then unregisters and closes. The parsing functions do no I/O: run() hands parse_head()
 * everything received so far after each read until it reports something other than Incomplete. The
 * accept loop and the connection threads share connections_ under mutex_, while the limits,
 * default headers and callbacks set by the constructor are read without a lock.
 */
#include "explorer/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include "net/socket.h"
#include "util/text.h"

namespace explorer {

namespace {

// A steady clock, so setting the system time neither stretches nor cuts short a deadline.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Changes ASCII letters alone, independent of the locale; other bytes pass through as they are.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the caller's text and lives no longer than that text does.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A header name is a token: letters, digits and a few marks, nothing that could split a line or a field.
bool token(std::string_view text) {
  // An empty name is refused, so a header line that starts with its colon is malformed. A space
  // before the colon fails too, as a space is not among the marks.
  if (text.empty()) return false;
  for (unsigned char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

// Tab is let through, and so are bytes from 0x80 up. Reading them as unsigned char matters: as
// negative chars they would count as below 0x20.
bool control_free(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

// Names are compared exactly and the first match wins; a missing name and an empty value both come
// back as "".
std::string first_value(const std::vector<std::pair<std::string, std::string>>& list, std::string_view name) {
  for (const auto& [key, value] : list) {
    if (key == name) return value;
  }
  return {};
}

// The query of a request target: name=value pairs split at '&', each side decoded.
bool parse_query(std::string_view text, std::vector<std::pair<std::string, std::string>>* out) {
  while (!text.empty()) {
    const size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pieces are skipped: "a=1&&b=2" gives two pairs.
    if (pair.empty()) continue;
    const size_t eq = pair.find('=');
    std::string name, value;
    // Decoding comes after splitting, so an encoded '&' or '=' stays part of its name or value.
    // The split is at the first '=': "a=b=c" gives "a" and "b=c", while a bare "a" gets an empty
    // value.
    if (!percent_decode(pair.substr(0, eq), true, &name)) return false;
    if (eq != std::string_view::npos && !percent_decode(pair.substr(eq + 1), true, &value)) return false;
    out->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

// May leave out partly filled when it fails; parse_head passes a local request and drops it in
// that case.
bool parse_request_line(std::string_view line, HttpRequest* out) {
  const size_t sp1 = line.find(' ');
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are accepted, so a target with a raw space in it is refused rather than cut
  // short.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return false;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!token(method) || (version != "HTTP/1.1" && version != "HTTP/1.0")) return false;
  // Requiring a leading '/' rules out full URLs and "*" as targets.
  if (target.empty() || target.front() != '/' || !control_free(target)) return false;
  out->method = std::string(method);
  const size_t q = target.find('?');
  // The path is checked again once decoded, because "%0A" holds no control character until it
  // becomes one. A '+' in the path stays a plus.
  if (!percent_decode(target.substr(0, q), false, &out->path) || !control_free(out->path)) return false;
  return q == std::string_view::npos || parse_query(target.substr(q + 1), &out->query);
}

// Below 10^18: a larger length makes the head malformed (400), not merely its body too large to take (413).
bool parse_length(std::string_view text, uint64_t* out) {
  const std::optional<uint64_t> value = read_decimal(text, 0, 999'999'999'999'999'999);
  if (!value) return false;
  *out = *value;
  return true;
}

}  // namespace

std::string HttpRequest::param(std::string_view name) const { return first_value(query, name); }
// parse_head stores header names in lower case and the comparison is exact, so name has to be
// given in lower case.
std::string HttpRequest::header(std::string_view name) const { return first_value(headers, name); }

// Makes a single pass, so decoded output is not decoded again: "%2541" becomes "%41". On failure
// out holds what was decoded up to the bad sequence.
bool percent_decode(std::string_view text, bool plus_is_space, std::string* out) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two characters must follow the '%'. "%4" fails, as 0 + 2 >= 2; "%41" passes and gives 4 *
      // 16 + 1 = 65, 'A'.
      if (i + 2 >= text.size()) return false;
      const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(plus_is_space && c == '+' ? ' ' : c);
    }
  }
  return true;
}

// Keeps nothing between calls and starts from the first byte each time. out and head_bytes are
// written only on Complete.
HeadStatus parse_head(std::string_view bytes, const HttpLimits& limits, HttpRequest* out, size_t* head_bytes) {
  const size_t first_end = bytes.find("\r\n");
  if (first_end == std::string_view::npos) {
    // Checking the limit before the line has ended stops a client from growing the buffer with a
    // line that never ends.
    return bytes.size() > limits.max_request_line ? HeadStatus::LineTooLong : HeadStatus::Incomplete;
  }
  if (first_end > limits.max_request_line) return HeadStatus::LineTooLong;
  const size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    return bytes.size() > limits.max_head ? HeadStatus::TooLarge : HeadStatus::Incomplete;
  }
  if (end + 4 > limits.max_head) return HeadStatus::TooLarge;
  HttpRequest request;
  if (!parse_request_line(bytes.substr(0, first_end), &request)) return HeadStatus::Bad;
  bool length_seen = false;
  // end is where the last header's own line break starts, so the loop stops at end + 2. For "GET /
  // HTTP/1.1", "Host: a" and a blank line, first_end is 14, at starts at 16, the header ends at 23
  // and at becomes 25, which is end + 2. Without headers end equals first_end and the loop does
  // not run.
  for (size_t at = first_end + 2; at < end + 2;) {
    const size_t line_end = bytes.find("\r\n", at);
    const std::string_view line = bytes.substr(at, line_end - at);
    at = line_end + 2;
    const size_t colon = line.find(':');
    // This also refuses a header continued on a second line: the continuation starts with a blank,
    // so it cannot yield a valid name.
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return HeadStatus::Bad;
    const std::string_view value = trim(line.substr(colon + 1));
    if (!control_free(value)) return HeadStatus::Bad;
    if (request.headers.size() >= limits.max_headers) return HeadStatus::TooLarge;
    std::string name = lower(line.substr(0, colon));
    if (name == "content-length") {
      uint64_t n = 0;
      // A repeated Content-Length is accepted if it gives the same number; two different ones
      // would leave the body's end ambiguous.
      if (!parse_length(value, &n) || (length_seen && n != request.content_length)) return HeadStatus::Bad;
      request.content_length = n;
      length_seen = true;
    } else if (name == "transfer-encoding") {
      request.chunked = true;
    }
    request.headers.emplace_back(std::move(name), std::string(value));
  }
  *out = std::move(request);
  *head_bytes = end + 4;
  return HeadStatus::Complete;
}

bool host_allowed(std::string_view host, uint16_t port) {
  const std::string suffix = ":" + std::to_string(port);
  // The colon is part of the suffix, so with port 8080 "localhost:18080" does not match. The <=
  // refuses a bare ":8080", and a host without a port fails as well.
  if (host.size() <= suffix.size() || host.substr(host.size() - suffix.size()) != suffix) return false;
  const std::string name = lower(host.substr(0, host.size() - suffix.size()));
  return name == "127.0.0.1" || name == "localhost";
}

std::string format_response(const HttpResponse& response, bool head_only,
                            const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  out += "Content-Type: " + response.content_type + "\r\n";
  // Gives the full body's size even when head_only leaves the body out, as HTTP allows for HEAD.
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& list : {&extra, &response.headers}) {
    // Names and values are written as given, so they must not contain line breaks.
    for (const auto& [name, value] : *list) out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
  if (!head_only) out += response.body;
  return out;
}

HttpServer::HttpServer(HttpLimits limits, std::vector<std::pair<std::string, std::string>> default_headers,
                       HttpHandler handler, ErrorPage error_page)
    : limits_(limits),
      default_headers_(std::move(default_headers)),
      handler_(std::move(handler)),
      error_page_(std::move(error_page)) {}

bool HttpServer::bind(const char* ip, uint16_t port) {
  listen_fd_ = tcp_listen(ip, port, 64);
  // The number asked for, not one read back from the socket; run() requires it in the Host header.
  port_ = port;
  return listen_fd_ >= 0;
}

bool HttpServer::admit(int fd, uint64_t* id) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t live = 0;
  // Displaced connections are already shut down and just waiting for their threads to leave, so
  // they do not take up a slot.
  for (const auto& [key, c] : connections_) live += c.displaced ? 0 : 1;
  if (live >= limits_.max_connections) {
    // The connection that has been sending its head the longest makes room; a server busy building pages for
    // every slot turns the newcomer away instead.
    Connection* oldest = nullptr;
    for (auto& [key, c] : connections_) {
      if (!c.displaced && c.reading_head && (oldest == nullptr || c.since_ms < oldest->since_ms)) oldest = &c;
    }
    if (oldest == nullptr) return false;
    // Closing is left to the connection's own thread. Were the descriptor closed here, its number
    // could be given to a new connection while that thread still used it.
    shutdown_socket(oldest->fd);
    oldest->displaced = true;
  }
  // Every descriptor listed here is its connection's own until leave(); the limit on displaced ones keeps a
  // flood of connections from piling up threads.
  if (connections_.size() >= 2 * limits_.max_connections) return false;
  *id = next_id_++;
  // Ids count up, unlike descriptor numbers, which the system reuses; a late leave() therefore
  // cannot erase a newer connection's entry.
  connections_[*id] = Connection{fd, true, now_ms(), false};
  return true;
}

void HttpServer::leave(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  connections_.erase(id);
}

// From here on admit() no longer picks this connection to make room.
void HttpServer::head_read(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(id);
  if (it != connections_.end()) it->second.reading_head = false;
}

void HttpServer::reply(int fd, const HttpResponse& response, bool head_only) {
  const std::string bytes = format_response(response, head_only, default_headers_);
  // A client that left before its reply cannot be told anything; its connection is closed after the reply either way.
  (void)send_all(fd, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

void HttpServer::run(int fd, uint64_t id) {
  // One fixed deadline covers both the head and a dropped body, so sending a byte now and then
  // gains a client no extra time.
  const int64_t deadline = now_ms() + limits_.head_timeout_ms;
  auto wait_readable = [&]() {
    const int64_t left = deadline - now_ms();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(left)) > 0;
  };
  std::string buffer;
  HttpRequest request;
  size_t head_bytes = 0;
  HeadStatus status = HeadStatus::Incomplete;
  char chunk[4096];
  while (status == HeadStatus::Incomplete) {
    if (!wait_readable()) break;
    // MSG_DONTWAIT keeps the waiting in poll, where the deadline applies; if nothing is there
    // after all, the loop goes back to it.
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The client closed or the read failed. status is still Incomplete, so none of the branches
    // below replies and the connection is just closed.
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    status = parse_head(buffer, limits_, &request, &head_bytes);
  }
  head_read(id);
  auto refuse = [&](int code) { reply(fd, error_page_(code), false); };
  if (status == HeadStatus::LineTooLong) {
    refuse(414);
  } else if (status == HeadStatus::TooLarge) {
    refuse(431);
  } else if (status == HeadStatus::Bad) {
    refuse(400);
  } else if (status == HeadStatus::Complete) {
    // A missing Host header reads as "" and is refused here, before the body is read or the
    // handler runs.
    if (!host_allowed(request.header("host"), port_)) {
      refuse(403);
    } else if (request.chunked || request.content_length > limits_.max_body) {
      refuse(413);
    } else {
      // A small body is read and dropped, so the client sees the reply rather than a reset.
      size_t body_left = request.content_length - std::min<size_t>(request.content_length, buffer.size() - head_bytes);
      // Body bytes that came along with the head are already subtracted: with a length of 100, a
      // 200-byte head and 250 bytes buffered, 50 are left. The min there keeps surplus bytes from
      // wrapping the subtraction below zero.
      while (body_left > 0 && wait_readable()) {
        const ssize_t n = recv(fd, chunk, std::min(sizeof chunk, body_left), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        body_left -= static_cast<size_t>(n);
      }
      // A body cut short by the deadline or the client gets no reply.
      if (body_left == 0) {
        const bool head_only = request.method == "HEAD";
        if (request.method != "GET" && !head_only) {
          HttpResponse r = error_page_(405);
          r.headers.emplace_back("Allow", "GET, HEAD");
          reply(fd, r, false);
        } else {
          // HEAD runs the handler just as GET does, and the body is dropped in formatting. No lock
          // is held, so the handler can be running on several threads at once.
          reply(fd, handler_(request), head_only);
        }
      }
    }
  }
  // Unregister first, then close: while the entry exists admit() may shut this descriptor down,
  // and after closing the number could belong to another connection.
  leave(id);
  close_socket(fd);
}

void HttpServer::serve() {
  while (true) {
    const int fd = tcp_accept(listen_fd_, nullptr);
    if (fd < 0) {
      const AcceptFailure what = accept_failure(errno);
      if (what == AcceptFailure::Fatal) break;
      // Out of descriptors: what the connections being served release lets the next accept through.
      if (what == AcceptFailure::Wait) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Without the timeout a client that never reads would hold its thread for good.
    uint64_t id = 0;
    // The timeout is set first, so a failure there leaves no entry in connections_ to undo.
    if (!set_send_timeout(fd, limits_.write_timeout_s) || !admit(fd, &id)) {
      close_socket(fd);
      continue;
    }
    try {
      // Once started, the thread owns fd and id. It uses this, so the server object has to outlive
      // its connections.
      std::thread([this, fd, id] { run(fd, id); }).detach();
    } catch (const std::system_error&) {
      // The thread could not be started, so run() will not clean up; the entry and the descriptor
      // are released here and accepting goes on.
      leave(id);
      close_socket(fd);
    }
  }
  close_socket(listen_fd_);
}

}  // namespace explorer
