#include "net/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

// A socket for the first IPv4 TCP address of host:port, not yet connected; extra_flags go to socket(). On
// success *res holds the address, for the caller to free; -1 with nothing left open or allocated otherwise.
int open_for(const std::string& host, uint16_t port, int extra_flags, addrinfo** res) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  *res = nullptr;
  const std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, res) != 0 || *res == nullptr) return -1;
  int fd = socket((*res)->ai_family, (*res)->ai_socktype | SOCK_CLOEXEC | extra_flags, (*res)->ai_protocol);
  if (fd < 0) {
    freeaddrinfo(*res);
    *res = nullptr;
  }
  return fd;
}

// Milliseconds left until deadline for poll: 0 once it has passed, -1 (no limit) for NO_DEADLINE.
int remaining_ms(SocketClock::time_point deadline) {
  if (deadline == NO_DEADLINE) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SocketClock::now()).count();
  return left > 0 ? static_cast<int>(std::min<long long>(left, INT_MAX)) : 0;
}

// Waits until fd is ready for events; false when the deadline passes first or poll fails.
bool wait_ready(int fd, short events, SocketClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int rc = poll(&p, 1, remaining_ms(deadline));
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// Every message is one whole frame handed over in one call and answered before the next is sent, so nothing is gained
// by holding small segments back, and waiting for the peer's delayed acknowledgement costs tens of milliseconds a
// request on a kept-open connection.
void set_no_delay(int fd) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Writes first (n1 bytes) then second (n2 bytes) as one stream, in one sendmsg when the socket takes it all, and
// goes on from wherever a partial write stopped. With a deadline a full buffer is waited out by poll until it
// passes; without one (NO_DEADLINE on a blocking socket) each call blocks as the socket does.
bool send_two(int fd, const uint8_t* first, size_t n1, const uint8_t* second, size_t n2,
              SocketClock::time_point deadline) {
  iovec parts[2] = {{const_cast<uint8_t*>(first), n1}, {const_cast<uint8_t*>(second), n2}};
  size_t at = n1 > 0 ? 0 : 1;
  while (at < 2) {
    if (parts[at].iov_len == 0) {
      ++at;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = parts + at;
    msg.msg_iovlen = 2 - at;
    // MSG_NOSIGNAL: a peer that hung up must cost us a failed write, not the process.
    ssize_t r = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (r > 0) {
      size_t done = static_cast<size_t>(r);
      while (at < 2 && done >= parts[at].iov_len) done -= parts[at++].iov_len;
      if (at < 2) {
        parts[at].iov_base = static_cast<uint8_t*>(parts[at].iov_base) + done;
        parts[at].iov_len -= done;
      }
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline != NO_DEADLINE &&
        wait_ready(fd, POLLOUT, deadline)) {
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

int tcp_connect(const std::string& host, uint16_t port) {
  addrinfo* res = nullptr;
  int fd = open_for(host, port, 0, &res);
  if (fd < 0) return -1;
  int rc;
  do {
    rc = connect(fd, res->ai_addr, res->ai_addrlen);
  } while (rc != 0 && errno == EINTR);
  freeaddrinfo(res);
  if (rc != 0) {
    close(fd);
    return -1;
  }
  set_no_delay(fd);
  return fd;
}

namespace {

// Waits for a connect under way on fd to complete or fail; false when deadline passes or give_up says so first.
bool connect_settled(int fd, SocketClock::time_point deadline, const std::function<bool()>& give_up) {
  if (!give_up) return wait_ready(fd, POLLOUT, deadline);
  for (;;) {
    const SocketClock::time_point slice =
        std::min(deadline, SocketClock::now() + std::chrono::milliseconds(CONNECT_POLL_MS));
    pollfd p{fd, POLLOUT, 0};
    const int rc = poll(&p, 1, remaining_ms(slice));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
    if (SocketClock::now() >= deadline || give_up()) return false;
  }
}

}  // namespace

int tcp_connect_by(const std::string& host, uint16_t port, SocketClock::time_point deadline,
                   const std::function<bool()>& give_up) {
  addrinfo* res = nullptr;
  int fd = open_for(host, port, SOCK_NONBLOCK, &res);
  if (fd < 0) return -1;
  int rc = connect(fd, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) {
    int error = 0;
    socklen_t len = sizeof error;
    if ((errno != EINPROGRESS && errno != EINTR) || !connect_settled(fd, deadline, give_up) ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) {
      close(fd);
      return -1;
    }
  }
  set_no_delay(fd);
  return fd;
}

bool set_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

int tcp_listen(const char* bind_ip, uint16_t port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      inet_pton(AF_INET, bind_ip, &addr.sin_addr) != 1 ||
      bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool wait_readable(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  const int rc = poll(&p, 1, static_cast<int>(std::clamp<long long>(wait.count(), 0, INT_MAX)));
  return rc > 0 || (rc < 0 && errno != EINTR);
}

int tcp_accept(int listen_fd, std::string* ip) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  int fd;
  do {
    fd = accept4(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  } while (fd < 0 && (errno == EINTR || errno == ECONNABORTED));
  if (fd < 0) return -1;
  set_no_delay(fd);
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  if (ip) *ip = text;
  return fd;
}

std::string remote_endpoint(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET) return {};
  char text[INET_ADDRSTRLEN] = {0};
  if (inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text) == nullptr) return {};
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

AcceptFailure accept_failure(int err) {
  switch (err) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return AcceptFailure::Wait;
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return AcceptFailure::Retry;
    default:
      return AcceptFailure::Fatal;
  }
}

bool set_send_timeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) == 0;
}

bool set_idle_timeout(int fd, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  const bool recv_set = setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  return set_send_timeout(fd, seconds) && recv_set;
}

void close_socket(int fd) {
  if (fd >= 0) close(fd);
}

void shutdown_socket(int fd) {
  if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

bool recv_exact(int fd, uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

bool send_all(int fd, const uint8_t* data, size_t n) {
  size_t sent = 0;
  while (sent < n) {
    // MSG_NOSIGNAL: a peer that hung up must cost us a failed write, not the process.
    ssize_t r = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    sent += static_cast<size_t>(r);
  }
  return true;
}

bool recv_exact_by(int fd, uint8_t* out, size_t n, SocketClock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLIN, deadline)) continue;
    return false;  // end of stream, error, or out of time
  }
  return true;
}

bool send_all_by(int fd, const uint8_t* data, size_t n, SocketClock::time_point deadline) {
  size_t sent = 0;
  while (sent < n) {
    ssize_t r = send(fd, data + sent, n - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline)) continue;
    return false;
  }
  return true;
}

bool recv_exact_within(int fd, uint8_t* out, size_t n, SocketClock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    // Bytes that keep arriving do not stretch the deadline.
    if (SocketClock::now() >= deadline || !wait_ready(fd, POLLIN, deadline)) return false;
    ssize_t r = recv(fd, out + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return false;  // end of stream or error
  }
  return true;
}

bool recv_frame(int fd, Frame* out) {
  return read_frame([fd](uint8_t* p, size_t n) { return recv_exact(fd, p, n); }, out);
}

bool frame_waiting(int fd, uint8_t type) {
  int queued = 0;
  if (ioctl(fd, FIONREAD, &queued) != 0 || queued < static_cast<int>(FRAME_HEADER_BYTES)) return false;
  uint8_t header[FRAME_HEADER_BYTES];
  ssize_t r;
  do {
    r = recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  if (r != static_cast<ssize_t>(sizeof header) || header[4] != type) return false;
  const uint32_t length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                          static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
  // The length counts the type byte, which the header already holds.
  return frame_length_ok(length) && static_cast<uint64_t>(queued) >= 4 + static_cast<uint64_t>(length);
}

bool send_frame(int fd, uint8_t type, const uint8_t* payload, size_t n) {
  return send_frame_by(fd, type, payload, n, NO_DEADLINE);
}

bool send_frame_by(int fd, uint8_t type, const uint8_t* payload, size_t n, SocketClock::time_point deadline) {
  if (n >= 0xFFFFFFFFu) return false;
  const auto header = encode_frame_header(type, n);
  return send_two(fd, header.data(), header.size(), payload, n, deadline);
}
