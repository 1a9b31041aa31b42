/*
 * Reads the caller's IPv4 address off the RPC controller; a null or other controller gives 0.
 */
#include "store/master/quarnel/env/peer_address.h"

#include "rpc/controller.h"

namespace dovex::orvo::store::qn {

PeerAddress PeerAddressOf(const google::protobuf::RpcController* controller) {
  const auto* cntl = dynamic_cast<const rpc::Controller*>(controller);
  return cntl != nullptr ? cntl->remote_side().ip : 0;
}

}  // namespace dovex::orvo::store::qn
