#pragma once

// Plain sockets and hand-made frames for tests that must speak to the layer
// without using it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "rpc/endpoint.h"

namespace orvo_rpc_test {

// A connected socket to `ep`, or -1; `buffer_size` > 0 sets the socket's
// receive and send buffers first.
inline int ConnectTo(const dovex::orvo::rpc::EndPoint& ep, int buffer_size = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (buffer_size > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_size, sizeof(buffer_size));
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer_size, sizeof(buffer_size));
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ep.port));
  addr.sin_addr.s_addr = htonl(ep.ip);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A connection to `server` from the loopback address `source`; -1 when the
// connect failed. `receive_buffer` and `send_buffer` > 0 set the socket's
// buffers first.
inline int ConnectFrom(const char* source, const dovex::orvo::rpc::EndPoint& server, int receive_buffer = 0,
                       int send_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  if (send_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof(send_buffer));
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(server.port));
  remote.sin_addr.s_addr = htonl(server.ip);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += n;
  }
  return true;
}

// Reads exactly `n` bytes, waiting at most `timeout_ms` in all. Returns what
// arrived (shorter when the peer closed or the time ran out).
inline std::string ReadBytes(int fd, size_t n, int timeout_ms = 10000) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, r);
  }
  return out;
}

// Reads until the peer closes; false when it did not within `timeout_ms`.
inline bool ReadUntilClosed(int fd, std::string* out, int timeout_ms = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[4096];
    const ssize_t r = ::recv(fd, buf, sizeof(buf), 0);
    if (r <= 0) return true;
    if (out != nullptr) out->append(buf, r);
  }
}

// The server's /status page, asked from 127.0.0.9 until a connection is
// served, for 30 s at most ("" then).
inline std::string StatusPage(const dovex::orvo::rpc::EndPoint& server) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string page;
  while (page.find("listening:") == std::string::npos && std::chrono::steady_clock::now() < end) {
    page.clear();
    const int fd = ConnectFrom("127.0.0.9", server);
    if (fd >= 0 && SendAll(fd, "GET /status HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")) {
      ReadUntilClosed(fd, &page);
    }
    if (fd >= 0) ::close(fd);
  }
  return page;
}

// The bytes the server holds for its peers, as its status page counts them;
// -1 when it served no page.
inline int64_t HeldForPeers(const dovex::orvo::rpc::EndPoint& server) {
  const std::string kHeld = "bytes held for peers (answers unsent, requests unanswered): ";
  const std::string status = StatusPage(server);
  const size_t at = status.find(kHeld);
  return at == std::string::npos ? -1 : std::stoll(status.substr(at + kHeld.size()));
}

// Frames of the binary protocol, written and read by hand from its layout:
//   magic | body size (u32) | meta size (u32) | meta | payload

// `v` as 4 bytes in network order.
inline std::string U32(uint32_t v) {
  const uint32_t be = htonl(v);
  return std::string(reinterpret_cast<const char*>(&be), 4);
}

// The header of a call whose body of `body` bytes never comes whole, and
// the first `sent` bytes of that body.
inline std::string BegunCall(size_t body, size_t sent) {
  return "PRPC" + U32(uint32_t(body)) + U32(0) + std::string(sent, 'x');
}

// The u32 in network order at `pos` of `bytes`.
inline uint32_t ReadU32(const std::string& bytes, size_t pos) {
  uint32_t be;
  std::memcpy(&be, bytes.data() + pos, 4);
  return ntohl(be);
}

inline std::string MakeFrame(const std::string& meta, const std::string& payload,
                             const char* magic = "PRPC") {
  return std::string(magic, 4) + U32(meta.size() + payload.size()) + U32(meta.size()) + meta + payload;
}

// Reads one whole frame (header and body) from `fd` within `timeout_ms` for
// each; empty when the peer closed or the time ran out first.
inline std::string ReadFrame(int fd, int timeout_ms = 10000) {
  std::string frame = ReadBytes(fd, 12, timeout_ms);
  if (frame.size() != 12) return "";
  const uint32_t body = ReadU32(frame, 4);
  frame += ReadBytes(fd, body, timeout_ms);
  return frame.size() == 12 + size_t(body) ? frame : "";
}

// A listening socket on a free loopback port, for fake peers.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 64);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() { ::close(fd_); }
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Accepts one connection, waiting at most `timeout_ms`; -1 on time-out.
  int Accept(int timeout_ms = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return -1;
    return ::accept(fd_, nullptr, nullptr);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace orvo_rpc_test
