#include "store/master/quarnel/quarnel_impl.h"

#include <memory>

#include "orvo_log.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "store/master/quarnel/console_access_policy.h"
#include "store/master/quarnel/processor.h"
#include "store/master/quarnel/quarnel_election.h"
#include "store/master/quarnel/quarnel_update.h"

namespace dovex::orvo::store::qn {
namespace {

const rpc::Controller* ServerSide(google::protobuf::RpcController* controller) {
  return dynamic_cast<const rpc::Controller*>(controller);
}

void LogReceived(google::protobuf::RpcController* controller) {
  const rpc::Controller* cntl = ServerSide(controller);
  if (cntl == nullptr) return;
  QN_LOG(debug) << "Received request[log_id=" << cntl->log_id() << "] from "
                << cntl->remote_side() << " to " << cntl->local_side();
}

}  // namespace

void QuarnelServiceImpl::DealQuarnelAgentRequest(google::protobuf::RpcController* /*controller*/,
                                                 const ::store::QuarnelAgentRequest* /*request*/,
                                                 ::store::QuarnelAgentResponse* response,
                                                 google::protobuf::Closure* done) {
  rpc::ClosureGuard done_guard(done);
  response->set_r(0);
}

void QuarnelServiceImpl::DealClusterInfoRequest(google::protobuf::RpcController* controller,
                                                const ::store::ClusterInfoRequest* /*request*/,
                                                ::store::ClusterInfoResponse* response,
                                                google::protobuf::Closure* done) {
  LogReceived(controller);
  const bool queued = QuarnelUpdate::GetInstance().Submit([response, done] {
    response->set_wwn(QuarnelElection::GetInstance().wwn());
    response->set_r(0);
    done->Run();
  });
  if (!queued) {
    // The master is stopping: answer now rather than leave the peer waiting.
    controller->SetFailed("the master is shutting down");
    done->Run();
  }
}

void QuarnelCommandServiceImpl::DealCommand(google::protobuf::RpcController* controller,
                                            const ::console::CommandRequest* request,
                                            ::console::CommandResponse* response,
                                            google::protobuf::Closure* done) {
  LogReceived(controller);
  const rpc::Controller* cntl = ServerSide(controller);
  const std::string peer = cntl != nullptr ? cntl->remote_side().ToString() : std::string();
  std::string refusal;
  if (!CheckConsoleAccess(peer, &refusal)) {
    response->set_result(refusal);
    done->Run();
    return;
  }
  auto ctx = std::make_shared<RpcContext>(request, response, done, &Processor::callback);
  Processor::process(std::move(ctx), COMMAND_QN);
}

}  // namespace dovex::orvo::store::qn
