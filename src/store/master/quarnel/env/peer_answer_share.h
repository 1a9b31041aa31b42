// What one answer to a peer may take. The RPC server holds each peer's
// answers until they are written, up to the peer's share of its held bytes
// (max_held_bytes_per_peer, or max_held_bytes when that is 0); an answer that
// grows with a field of its request is sized before it is built, and a request
// whose answer would pass that share is refused rather than built.
#pragma once

#include <cstdint>

namespace google::protobuf {
class RpcController;
}  // namespace google::protobuf

namespace dovex::orvo::store::qn {

// The share, in bytes; 0 when neither flag bounds it.
uint64_t PeerAnswerShare();

// True when an answer of at most `bytes` bytes fits the share. Otherwise the
// call fails with EREQUEST and the reason "the answer to <method> would take
// up to <bytes> bytes, more than the <share> bytes one peer's answers may
// hold (max_held_bytes_per_peer): ask for less in one call" (a rate-limited
// line logs it with the peer), and false is returned: the caller completes
// the call without building the answer. `controller` may be null (nothing
// is failed then, and false still says the answer does not fit).
bool AnswerFitsPeerShare(google::protobuf::RpcController* controller, const char* method,
                         uint64_t bytes);

}  // namespace dovex::orvo::store::qn
