/*
 * Checks an answer's size before it is built: one function picks the byte limit from the RPC
 * flags, the other compares against it and fails the call when it is passed.
 */
#include "store/master/quarnel/env/peer_answer_share.h"

#include <string>

#include "rpc/controller.h"
#include "rpc/errors.h"
#include "rpc/flags.h"
#include "store/master/quarnel/env/peer_line_limit.h"

namespace dovex::orvo::store::qn {

uint64_t PeerAnswerShare() {
  const int64_t per_peer = rpc::FLAGS_max_held_bytes_per_peer;
  const int64_t in_all = rpc::FLAGS_max_held_bytes;
  // A per-peer limit of 0 or less falls back to the overall one: 0 and 1000 give 1000, 200 and
  // 1000 give 200.
  const int64_t share = per_peer > 0 ? per_peer : in_all;
  return share > 0 ? static_cast<uint64_t>(share) : 0;
}

bool AnswerFitsPeerShare(google::protobuf::RpcController* controller, const char* method,
                         uint64_t bytes) {
  const uint64_t share = PeerAnswerShare();
  if (share == 0 || bytes <= share) return true;
  const std::string reason =
      std::string("the answer to ") + method + " would take up to " + std::to_string(bytes) +
      " bytes, more than the " + std::to_string(share) + " bytes one peer's answers may hold (" +
      (rpc::FLAGS_max_held_bytes_per_peer > 0 ? "max_held_bytes_per_peer" : "max_held_bytes") +
      "): ask for less in one call";
  auto* cntl = dynamic_cast<rpc::Controller*>(controller);
  static PeerLineLimit lines;
  QN_LIMITED_LOG(lines, warning) << reason << ", from "
                                 << (cntl != nullptr ? cntl->remote_side().ToString() : "");
  if (cntl != nullptr) {
    // The reason is passed as an argument, not as the format, so a percent sign in the method's
    // name stays plain text.
    cntl->SetFailed(rpc::EREQUEST, "%s", reason.c_str());
  } else if (controller != nullptr) {
    controller->SetFailed(reason);
  }
  return false;
}

}  // namespace dovex::orvo::store::qn
