/*
 * Carries one request and its reply over a socket, giving the connection and the exchange a time
 * limit each.
 */
#include "net/rpc_client.h"

#include "net/frame.h"

bool rpc_exchange(int fd, const std::string& request, std::string* reply, SocketClock::time_point deadline,
                  uint32_t max_reply) {
  const auto* payload = reinterpret_cast<const uint8_t*>(request.data());
  // One frame in one send: a header sent apart would wait for the node's delayed acknowledgement.
  if (!send_frame_by(fd, RPC_REQUEST_TYPE, payload, request.size(), deadline)) return false;
  Frame frame;
  auto read_exact = [&](uint8_t* p, size_t n) { return recv_exact_by(fd, p, n, deadline); };
  if (!read_frame(read_exact, &frame, max_reply)) return false;
  // Reached only once a whole frame has been read, so after a false *reply still holds what the
  // caller had in it.
  reply->assign(frame.payload.begin(), frame.payload.end());
  return true;
}

bool rpc_call(const std::string& host, uint16_t port, const RpcTimeouts& limits, const std::string& request,
              std::string* reply, uint32_t max_reply) {
  const int fd = tcp_connect_by(host, port, SocketClock::now() + std::chrono::milliseconds(limits.connect_ms));
  if (fd < 0) return false;
  // The clock is read again here, so time spent connecting is not taken from the reply: by default
  // 3 s, then a fresh 30 s.
  const bool ok = rpc_exchange(fd, request, reply,
                               SocketClock::now() + std::chrono::milliseconds(limits.reply_ms), max_reply);
  close_socket(fd);
  return ok;
}
