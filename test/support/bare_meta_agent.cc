/*
 * Plays a TCP peer that speaks "PRPC" frames and gives every well-formed call the same finished
 * answer. An acceptor thread hands each connection to a thread of its own, which reads a frame,
 * counts the method, writes the answer and repeats until the peer leaves or sends something
 * malformed. Connections, server threads and counts are shared under mu_.
 */
#include "bare_meta_agent.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "quarnel_agent.pb.h"
#include "rpc_meta.pb.h"

namespace dovex::orvo::testing {

namespace {

constexpr size_t kHeaderSize = 12;  // "PRPC", body size, meta size

bool ReadExactly(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would by
    // default end the whole test process.
    const ssize_t sent = ::send(fd, p, n, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

uint32_t U32At(const char* p) {
  uint32_t be;
  std::memcpy(&be, p, 4);
  return ntohl(be);
}

std::string U32(uint32_t v) {
  const uint32_t be = htonl(v);
  return std::string(reinterpret_cast<const char*>(&be), 4);
}

// The head of a length-delimited field 15 of `bytes` bytes: no answer
// declares it, so its readers skip it.
std::string PaddingHead(size_t bytes) {
  std::string head(1, '\x7a');
  // The length is a base-128 varint, lowest seven bits first, the top bit set while more bytes
  // follow: 300 gives AC 02, and 0 still gives one byte.
  for (size_t n = bytes;; n >>= 7) {
    head += static_cast<char>((n & 0x7F) | (n > 0x7F ? 0x80 : 0));
    if (n <= 0x7F) break;
  }
  return head;
}

// `bytes` filler bytes, sent a piece at a time: an answer of tens of MiB is
// never built whole, which on a crowded machine would take longer than its
// reader needs to refuse it.
bool WriteFiller(int fd, size_t bytes) {
  static const std::string piece(64 * 1024, 'p');
  while (bytes > 0) {
    const size_t n = std::min(bytes, piece.size());
    if (!WriteAll(fd, piece.data(), n)) return false;
    bytes -= n;
  }
  return true;
}

}  // namespace

BareMetaAgent::BareMetaAgent(size_t answer_bytes) : answer_bytes_(answer_bytes) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below. On failure no
  // acceptor is started and address_ stays empty.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listener_, 64) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  address_ = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  acceptor_ = std::thread([this] { Accept(); });
}

BareMetaAgent::~BareMetaAgent() {
  stopping_ = true;
  // The acceptor goes first, so that no connection or server thread is added once the lists are
  // dealt with.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> servers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    // Taken out here and joined without mu_, since each server needs the lock in Serve before it
    // can end.
    servers.swap(servers_);
  }
  for (std::thread& server : servers) server.join();
  if (listener_ >= 0) ::close(listener_);
}

size_t BareMetaAgent::answered(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = answered_.find(method);
  return it == answered_.end() ? 0 : it->second;
}

void BareMetaAgent::Accept() {
  while (!stopping_) {
    // The 20 ms limit lets the loop notice stopping_ when nobody connects.
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mu_);
    connections_.push_back(fd);
    servers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void BareMetaAgent::Serve(int fd) {
  Answer(fd);
  // Removal and close share one hold of the lock, so the destructor cannot shut down a number
  // already closed and given to another descriptor.
  std::lock_guard<std::mutex> lock(mu_);
  connections_.erase(std::find(connections_.begin(), connections_.end(), fd));
  ::close(fd);
}

void BareMetaAgent::Answer(int fd) {
  for (;;) {
    char header[kHeaderSize];
    if (!ReadExactly(fd, header, kHeaderSize) || std::memcmp(header, "PRPC", 4) != 0) return;
    const uint32_t body_size = U32At(header + 4);
    const uint32_t meta_size = U32At(header + 8);
    std::string body(body_size, '\0');
    if (meta_size > body_size || !ReadExactly(fd, body.data(), body_size)) return;
    rpc::wire::RpcMeta request;
    if (!request.ParseFromArray(body.data(), static_cast<int>(meta_size)) || !request.has_request()) {
      return;
    }
    // The answer's meta carries the correlation id only: no response member.
    rpc::wire::RpcMeta meta;
    meta.set_correlation_id(request.correlation_id());
    ::store::SealPGResponse done;
    done.set_r(0);
    done.set_rate(100);
    const std::string meta_bytes = meta.SerializeAsString();
    std::string message = done.SerializeAsString();
    size_t filler = 0;
    if (message.size() < answer_bytes_) {
      // The field's head comes on top of the missing bytes, so the message ends slightly over the
      // target: with 4 bytes present and 1000 wanted, filler is 996, the head is 7A E4 07 and the
      // message has 1003 bytes.
      filler = answer_bytes_ - message.size();
      message += PaddingHead(filler);
    }
    const size_t message_size = message.size() + filler;
    const uint32_t answer_size = static_cast<uint32_t>(meta_bytes.size() + message_size);
    const std::string start = "PRPC" + U32(answer_size) +
                              U32(static_cast<uint32_t>(meta_bytes.size())) + meta_bytes + message;
    {
      // Counted before the write, so a caller that holds its answer already finds it in
      // answered().
      std::lock_guard<std::mutex> lock(mu_);
      ++answered_[request.request().method_name()];
    }
    if (!WriteAll(fd, start.data(), start.size()) || !WriteFiller(fd, filler)) return;
  }
}

}  // namespace dovex::orvo::testing
