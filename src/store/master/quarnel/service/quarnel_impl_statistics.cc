// The master service's statistics reports: each is handed, with its request,
// response and done, to the statistics pool, which merges it and answers.

#include "orvo_log.h"
#include "store/master/quarnel/service/call_handoff.h"
#include "store/master/quarnel/service/quarnel_impl.h"
#include "store/master/quarnel/statistics/quarnel_count.h"

namespace dovex::orvo::store::qn {

// Nothing in this method runs `done` or fills the response. Both are left to the task queued
// below, so no closure guard may be added here: the call would then finish before its report is
// merged.
void QuarnelServiceImpl::DealInfoCountRequest(google::protobuf::RpcController* controller,
                                              const ::store::QuarnelInfoCountRequest* request,
                                              ::store::QuarnelInfoCountResponse* response,
                                              google::protobuf::Closure* done) {
  QN_LOG(trace) << "InfoCountRequest";
  QuarnelCounter& counter = QuarnelCounter::GetInstance();
  // Despite its name, the helper is given the counter's own pool here, so this report does not
  // queue on `update_`, as the scrub pushes do.
  HandToUpdateThread(
      counter.pool(), controller, request, response, done,
      [&counter, request, response](const std::shared_ptr<RpcContext>& ctx) {
        // `ctx->done` goes to the counter, which ends the call itself, so the task does not also
        // run `ctx->callback`. The captured `request` and `response` are bare pointers and must
        // not be touched once `done` has run.
        counter.AddInfosCounter(request, response, ctx->done);
      },
      ReceiptLine::kNone);
}

// Same hand-off as DealInfoCountRequest, with the same pool and the same rule about `done`; only
// the merging method differs.
void QuarnelServiceImpl::DealSmartInfoCountRequest(google::protobuf::RpcController* controller,
                                                   const ::store::SmartInfoCountRequest* request,
                                                   ::store::SmartInfoCountResponse* response,
                                                   google::protobuf::Closure* done) {
  QN_LOG(trace) << "SmartInfoCountRequest";
  QuarnelCounter& counter = QuarnelCounter::GetInstance();
  HandToUpdateThread(
      counter.pool(), controller, request, response, done,
      [&counter, request, response](const std::shared_ptr<RpcContext>& ctx) {
        counter.AddSmartInfosCounter(request, response, ctx->done);
      },
      ReceiptLine::kNone);
}

void QuarnelServiceImpl::DealConnectionInfosRequest(google::protobuf::RpcController* controller,
                                                    const ::store::ConnectionInfosRequest* request,
                                                    ::store::ConnectionInfosResponse* response,
                                                    google::protobuf::Closure* done) {
  QN_LOG(trace) << "ConnectionInfosRequest";
  QuarnelCounter& counter = QuarnelCounter::GetInstance();
  HandToUpdateThread(
      counter.pool(), controller, request, response, done,
      [&counter, request, response](const std::shared_ptr<RpcContext>& ctx) {
        // Capturing `counter` by reference outlives this method's frame because it refers to the
        // GetInstance() object, not to a local.
        counter.AddConnsInfoCounter(request, response, ctx->done);
      },
      ReceiptLine::kNone);
}

}  // namespace dovex::orvo::store::qn
