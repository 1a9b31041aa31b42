/*
 * Counts a batch's answers and, at the last one, completes the call with the pools' map versions.
 */
#include "store/master/quarnel/disk/disk_batch_context.h"

#include <google/protobuf/service.h>

#include "quarnel.pb.h"
#include "store/master/quarnel/disk/disk_links.h"

namespace dovex::orvo::store::qn {

template <class Request, class Ack>
void BatchEventContext<Request, Ack>::ResponseAck() {
  if (++count_ < request_->req_size()) return;
  if (maps_ != nullptr) {
    CDMapVersionList versions;
    maps_->ListCDMapVersion(&versions);
    for (const auto& [pool_id, map] : versions) {
      ::store::CDMapInfo* info = ack_->add_cdmap_info();
      info->set_pool_id(pool_id);
      info->set_cdmap_ver(map.first);
      info->set_pool_ver(map.second);
    }
  }
  // Copied out because the member is gone after the delete; done runs last, since the ack must be
  // filled before it.
  google::protobuf::Closure* done = done_;
  delete this;
  done->Run();
}

// The member's body is visible only here, so both batch types are instantiated here.
template class BatchEventContext<::store::BatchHeartbeatRequest, ::store::BatchHeartbeatAck>;
template class BatchEventContext<::store::BatchBootstrapRequest, ::store::BatchBootstrapAck>;

}  // namespace dovex::orvo::store::qn
