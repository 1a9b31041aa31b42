#include "sourced_call.h"

#include <arpa/inet.h>
#include <google/protobuf/message.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "rpc_meta.pb.h"

namespace dovex::orvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

std::string U32(uint32_t v) {
  const uint32_t be = htonl(v);
  return std::string(reinterpret_cast<const char*>(&be), 4);
}

uint32_t U32At(const char* bytes) {
  uint32_t be;
  std::memcpy(&be, bytes, 4);
  return ntohl(be);
}

bool Fail(std::string* failure, const std::string& why) {
  if (failure != nullptr) *failure = why;
  return false;
}

// `ip:port` as a socket address; false when it is no IPv4 address and port.
bool Address(const std::string& text, sockaddr_in* address) {
  const size_t colon = text.rfind(':');
  const std::string ip = colon == std::string::npos ? text : text.substr(0, colon);
  *address = sockaddr_in{};
  address->sin_family = AF_INET;
  address->sin_port = colon == std::string::npos ? 0 : htons(std::stoi(text.substr(colon + 1)));
  return ::inet_pton(AF_INET, ip.c_str(), &address->sin_addr) == 1;
}

// Reads `n` bytes into `out` before `deadline`.
bool ReadExactly(int fd, char* out, size_t n, Clock::time_point deadline) {
  size_t got = 0;
  while (got < n) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The call on a connected socket.
bool Call(int fd, const std::string& method, const google::protobuf::Message& request,
          google::protobuf::Message* response, std::string* failure, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  rpc::wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("store.QuarnelService");
  meta.mutable_request()->set_method_name(method);
  meta.mutable_request()->set_timeout_ms(timeout_ms);
  meta.set_correlation_id(1);
  const std::string meta_bytes = meta.SerializeAsString();
  const std::string payload = request.SerializeAsString();
  const std::string frame = "PRPC" +
                            U32(static_cast<uint32_t>(meta_bytes.size() + payload.size())) +
                            U32(static_cast<uint32_t>(meta_bytes.size())) + meta_bytes + payload;
  for (size_t sent = 0; sent < frame.size();) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return Fail(failure, "the request could not be sent");
    sent += static_cast<size_t>(n);
  }
  char header[12];
  if (!ReadExactly(fd, header, sizeof(header), deadline) || std::memcmp(header, "PRPC", 4) != 0) {
    return Fail(failure, "no answer");
  }
  const uint32_t body_size = U32At(header + 4);
  const uint32_t meta_size = U32At(header + 8);
  std::string body(body_size, '\0');
  if (meta_size > body_size || !ReadExactly(fd, body.data(), body_size, deadline)) {
    return Fail(failure, "a cut answer");
  }
  rpc::wire::RpcMeta answer;
  if (!answer.ParseFromArray(body.data(), static_cast<int>(meta_size))) {
    return Fail(failure, "an answer whose meta does not parse");
  }
  if (answer.response().error_code() != 0) {
    return Fail(failure, "error " + std::to_string(answer.response().error_code()) + ": " +
                             answer.response().error_text());
  }
  const size_t attachment = static_cast<size_t>(answer.attachment_size());
  if (meta_size + attachment > body_size ||
      !response->ParseFromArray(body.data() + meta_size,
                                static_cast<int>(body_size - meta_size - attachment))) {
    return Fail(failure, "an answer whose message does not parse");
  }
  return true;
}

}  // namespace

bool CallFrom(const std::string& source, const std::string& master, const std::string& method,
              const google::protobuf::Message& request, google::protobuf::Message* response,
              std::string* failure, int timeout_ms) {
  sockaddr_in local;
  sockaddr_in remote;
  if (!Address(source, &local) || !Address(master, &remote)) {
    return Fail(failure, "not an IPv4 address: " + source + " or " + master);
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail(failure, "no socket");
  bool ok = false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    Fail(failure, "cannot connect from " + source + " to " + master + ": " + std::strerror(errno));
  } else {
    ok = Call(fd, method, request, response, failure, timeout_ms);
  }
  ::close(fd);
  return ok;
}

}  // namespace dovex::orvo::testing
