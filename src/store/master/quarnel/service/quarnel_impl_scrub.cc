// The storage nodes' scrub-result pushes.
#include "orvo_log.h"
#include "store/master/quarnel/service/call_handoff.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/scrub_result_admission.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"
#include "store/master/quarnel/service/quarnel_impl.h"

namespace dovex::orvo::store::qn {

void QuarnelServiceImpl::DealScrubResultPushRequest(
    google::protobuf::RpcController* controller, const ::store::ScrubResultPushRequest* request,
    ::store::ScrubResultPushResponse* response, google::protobuf::Closure* done) {
  // Converted on the RPC thread; a chunk repeated within the push keeps its
  // first record.
  ScrubScheduler::ResultSet pushed;
  for (const auto& entry : request->scrub_results()) {
    pushed.insert(QNChunkScrubResult::FromProto(entry.second));
  }
  HandToUpdateThread(
      update_, controller, request, response, done,
      [response, pushed = std::move(pushed)](const std::shared_ptr<RpcContext>& ctx) {
        // The PG records belong to the update thread: the check runs here.
        ScrubScheduler::GetInstance().ScrubResultUpdate(
            AcceptedScrubResults(PGMgt::GetInstance(), pushed, nullptr));
        response->set_r(0);
        ctx->callback(ctx);
      },
      ReceiptLine::kNone);
}

}  // namespace dovex::orvo::store::qn
