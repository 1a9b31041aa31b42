/*
 * Makes one RPC over a plain socket so that the caller can choose the source address the server
 * sees. CallFrom parses both addresses, binds to the source, connects and hands the socket to
 * Call, which sends one framed request and unpacks the one answer. Each failure goes through Fail,
 * which stores the reason if the caller wants it, and ends in a false return; the socket is closed
 * on either outcome.
 */
#include "sourced_call.h"

#include <arpa/inet.h>
#include <google/protobuf/message.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "rpc_meta.pb.h"
#include "test_net.h"

namespace dovex::orvo::testing {
namespace {

// Returns false in every case, so a caller can report and leave in one statement.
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

// The call on a connected socket.
bool Call(int fd, const std::string& method, const google::protobuf::Message& request,
          google::protobuf::Message* response, std::string* failure, int timeout_ms) {
  rpc::wire::RpcMeta meta;
  meta.mutable_request()->set_service_name("store.QuarnelService");
  meta.mutable_request()->set_method_name(method);
  // The same limit goes to the server and bounds the wait for the answer below.
  meta.mutable_request()->set_timeout_ms(timeout_ms);
  // One call per connection, so a fixed id is enough.
  meta.set_correlation_id(1);
  if (!orvo_rpc_test::SendAll(fd, orvo_rpc_test::MakeFrame(meta.SerializeAsString(),
                                                          request.SerializeAsString()))) {
    return Fail(failure, "the request could not be sent");
  }
  const std::string frame = orvo_rpc_test::ReadFrame(fd, timeout_ms);
  if (frame.empty() || frame.compare(0, 4, "PRPC") != 0) return Fail(failure, "no answer, or a cut one");
  // The header is 12 bytes: "PRPC", the body size at offset 4 and the meta size at 8. The body
  // holds the meta, then the message, then the attachment.
  const char* const body = frame.data() + 12;
  const uint32_t body_size = orvo_rpc_test::ReadU32(frame, 4);
  const uint32_t meta_size = orvo_rpc_test::ReadU32(frame, 8);
  if (meta_size > body_size) return Fail(failure, "a cut answer");
  rpc::wire::RpcMeta answer;
  if (!answer.ParseFromArray(body, static_cast<int>(meta_size))) {
    return Fail(failure, "an answer whose meta does not parse");
  }
  // Checked before the message is parsed, so a failed call reports the server's own error text.
  if (answer.response().error_code() != 0) {
    return Fail(failure, "error " + std::to_string(answer.response().error_code()) + ": " +
                             answer.response().error_text());
  }
  const size_t attachment = static_cast<size_t>(answer.attachment_size());
  // The sizes are unsigned, so this test must come before the subtraction, which would wrap. With
  // a body of 100, a meta of 20 and an attachment of 30, the message is the 50 bytes from offset
  // 20; the attachment is ignored.
  if (meta_size + attachment > body_size ||
      !response->ParseFromArray(body + meta_size,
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
  // bind must come first, or connect would choose the source address itself; if bind fails,
  // connect is not tried.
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
