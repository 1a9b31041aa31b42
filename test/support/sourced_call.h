// A storage node's call of the master service from a loopback address of its
// choosing (127.0.0.0/8), over a plain socket bound to it: for the tests and
// measurements in which the master must tell peers apart by their address,
// which the RPC layer's channels (always from 127.0.0.1) cannot show.
#pragma once

#include <string>

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace dovex::orvo::testing {

// One call of `method` ("DealBatchRegister", ...) of store.QuarnelService at
// `master` (ip:port), sent from `source` (an IPv4 address, any port): true
// with *response parsed from the answer, or false with the reason in
// *failure (when not null): no connection, an error answer, or no answer
// (its header, then its body, each within `timeout_ms`).
bool CallFrom(const std::string& source, const std::string& master, const std::string& method,
              const google::protobuf::Message& request, google::protobuf::Message* response,
              std::string* failure = nullptr, int timeout_ms = 30000);

}  // namespace dovex::orvo::testing
