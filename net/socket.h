// IPv4 TCP helpers shared by the node, the wallet program and the mining client: connect, listen, accept, exact
// reads and whole writes (blocking, or bounded by a deadline), socket time limits, and frames over a socket.
// Failures are returned as -1 or false; nothing here logs, throws or raises SIGPIPE.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "net/frame.h"

constexpr int INVALID_SOCKET_FD = -1;

using SocketClock = std::chrono::steady_clock;
// A deadline that never passes: calls wait as long as the socket itself lets them.
constexpr SocketClock::time_point NO_DEADLINE = SocketClock::time_point::max();

// Every connected or accepted socket below sends without delay (TCP_NODELAY): frames go out whole, one call each.

// Resolves host for IPv4 TCP, takes the first result and connects (blocking, with the system's own timeout).
[[nodiscard]] int tcp_connect(const std::string& host, uint16_t port);
// The same, but -1 once deadline passes (the system's own connect timeout is minutes long) or, when give_up is
// given, once it returns true: it is asked every CONNECT_POLL_MS while the connection is under way (not during the
// name lookup), so a program that is stopping need not wait out the deadline. The socket is left non-blocking, for
// send_all_by and recv_exact_by.
constexpr int CONNECT_POLL_MS = 100;
[[nodiscard]] int tcp_connect_by(const std::string& host, uint16_t port, SocketClock::time_point deadline,
                                 const std::function<bool()>& give_up = {});

// Makes a socket (one from tcp_connect_by, say) block again; false when the system refuses.
[[nodiscard]] bool set_blocking(int fd);

// Socket with address reuse, bound to bind_ip ("0.0.0.0" for every interface) and listening. -1 on any failure,
// with nothing left open.
[[nodiscard]] int tcp_listen(const char* bind_ip, uint16_t port, int backlog);

// Waits up to `wait` for fd to have something to take: a connection on a listening socket, bytes or the end of the
// stream on a connected one. False when the wait passes first or a signal cuts it short; a failing poll counts as
// ready, so the caller's accept or read reports the failure rather than waiting again.
[[nodiscard]] bool wait_readable(int fd, std::chrono::milliseconds wait);

// Blocks for the next connection; -1 when accepting fails, with errno telling why (see accept_failure). *ip
// receives the peer's dotted IPv4 address.
[[nodiscard]] int tcp_accept(int listen_fd, std::string* ip);

// The other end of a connected IPv4 socket as "a.b.c.d:port"; empty when the system cannot say (closed, or not
// IPv4).
std::string remote_endpoint(int fd);

// What a listener makes of a failed accept with error err. Retry: a network error of one pending connection,
// which the system hands to accept (try the next at once). Wait: the process or the system is out of descriptors
// or buffers (EMFILE, ENFILE, ENOBUFS, ENOMEM), which passes once something is closed (wait a moment, then accept
// again). Fatal: the listening socket itself is unusable.
enum class AcceptFailure { Retry, Wait, Fatal };
AcceptFailure accept_failure(int err);

// A send that makes no progress for this long fails instead of blocking its thread for good. False, with errno set,
// when the system refuses the setting.
[[nodiscard]] bool set_send_timeout(int fd, int seconds);
// Sends and receives that make no progress for this long fail: a client that goes quiet frees its thread. False,
// with errno set, when the system refuses either setting.
[[nodiscard]] bool set_idle_timeout(int fd, int seconds);

void close_socket(int fd);
// Wakes every thread blocked on fd (reads return end of stream) without releasing the descriptor number.
void shutdown_socket(int fd);

// Repeats recv until n bytes have arrived; false on error or end of stream.
[[nodiscard]] bool recv_exact(int fd, uint8_t* out, size_t n);
// Repeats send until all n bytes are written; false on error or a closed connection.
[[nodiscard]] bool send_all(int fd, const uint8_t* data, size_t n);

// recv_exact and send_all that also fail once deadline passes. On a non-blocking socket they wait for readiness
// until then; on a blocking one each call blocks as the socket does.
[[nodiscard]] bool recv_exact_by(int fd, uint8_t* out, size_t n, SocketClock::time_point deadline);
[[nodiscard]] bool send_all_by(int fd, const uint8_t* data, size_t n, SocketClock::time_point deadline);
// recv_exact_by that waits for readiness before every read and never lets recv block, so it keeps to the deadline
// on a blocking socket too (whose own receive time limit it then ignores). Fails once deadline has passed even
// while bytes are still arriving.
[[nodiscard]] bool recv_exact_within(int fd, uint8_t* out, size_t n, SocketClock::time_point deadline);

// One frame from fd (see read_frame in net/frame.h for the length rule).
[[nodiscard]] bool recv_frame(int fd, Frame* out);
// Whether a whole frame of type `type` has already arrived on fd (its header and every payload byte wait in the
// receive queue), so recv_frame would take it without waiting. False when fewer bytes have come, the next frame is
// of another type or announces a bad length, or fd cannot be asked; nothing is consumed.
[[nodiscard]] bool frame_waiting(int fd, uint8_t type);
// Header and payload written whole, in a single send call unless the socket takes only part of it (the rest then
// follows). Not serialised: callers sharing a socket hold their own lock.
[[nodiscard]] bool send_frame(int fd, uint8_t type, const uint8_t* payload, size_t n);
[[nodiscard]] inline bool send_frame(int fd, uint8_t type, const std::vector<uint8_t>& payload) {
  return send_frame(fd, type, payload.data(), payload.size());
}
// send_frame that also fails once deadline passes, as send_all_by does.
[[nodiscard]] bool send_frame_by(int fd, uint8_t type, const uint8_t* payload, size_t n,
                                 SocketClock::time_point deadline);
