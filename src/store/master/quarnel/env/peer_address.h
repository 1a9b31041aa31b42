#pragma once

#include "store/master/quarnel/env/peer_lanes.h"

namespace google::protobuf {
class RpcController;
}  // namespace google::protobuf

namespace dovex::orvo::store::qn {

// The address a call came from, by which its outside work is counted; 0
// without an RPC controller.
PeerAddress PeerAddressOf(const google::protobuf::RpcController* controller);

}  // namespace dovex::orvo::store::qn
