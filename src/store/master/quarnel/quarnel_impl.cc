/*
 * Receives the master's RPCs and decides on which thread each is answered. Calls to
 * QuarnelServiceImpl first pass the leader fence in CallMethod, and only then reach their Deal
 * method through the generated dispatch. Agent requests are answered on the spot, while cluster
 * info and console commands go on to the update thread with a context that carries the closure, so
 * those methods return before the answer exists.
 */
#include "store/master/quarnel/quarnel_impl.h"

#include <memory>

#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "store/master/quarnel/call_handoff.h"
#include "store/master/quarnel/console_access_policy.h"
#include "store/master/quarnel/processor.h"
#include "store/master/quarnel/quarnel_election.h"

namespace dovex::orvo::store::qn {

void QuarnelServiceImpl::CallMethod(const google::protobuf::MethodDescriptor* method,
                                    google::protobuf::RpcController* controller,
                                    const google::protobuf::Message* request,
                                    google::protobuf::Message* response,
                                    google::protobuf::Closure* done) {
  // Checked ahead of the dispatch, so one test covers the service's methods and a new one needs no
  // check of its own.
  if (!fence_.Holds()) {
    if (auto* cntl = dynamic_cast<rpc::Controller*>(controller)) {
      FailNotLeader(cntl);
    } else {
      controller->SetFailed("quarnel is not leader");
    }
    // A failed call must be completed too, or its caller would keep waiting; the return keeps a
    // Deal method from completing it again.
    done->Run();
    return;
  }
  ::store::QuarnelService::CallMethod(method, controller, request, response, done);
}

void QuarnelServiceImpl::DealQuarnelAgentRequest(google::protobuf::RpcController* /*controller*/,
                                                 const ::store::QuarnelAgentRequest* /*request*/,
                                                 ::store::QuarnelAgentResponse* response,
                                                 google::protobuf::Closure* done) {
  // Declared first, so that the closure runs when the method returns, after the response is
  // filled.
  rpc::ClosureGuard done_guard(done);
  response->set_r(0);
}

void QuarnelServiceImpl::DealClusterInfoRequest(google::protobuf::RpcController* controller,
                                                const ::store::ClusterInfoRequest* request,
                                                ::store::ClusterInfoResponse* response,
                                                google::protobuf::Closure* done) {
  HandToUpdateThread(update_, controller, request, response, done,
                     [response](const std::shared_ptr<RpcContext>& ctx) {
                       // Both fields are set before the callback: once the call is completed, the
                       // response may no longer exist.
                       response->set_wwn(QuarnelElection::GetInstance().wwn());
                       response->set_r(0);
                       ctx->callback(ctx);
                     });
}

void QuarnelCommandServiceImpl::DealCommand(google::protobuf::RpcController* controller,
                                            const ::console::CommandRequest* request,
                                            ::console::CommandResponse* response,
                                            google::protobuf::Closure* done) {
  LogReceivedCall(controller);
  const auto* cntl = dynamic_cast<const rpc::Controller*>(controller);
  // A controller of another type has no known peer; the access check then gets an empty address.
  const std::string peer = cntl != nullptr ? cntl->remote_side().ToString() : std::string();
  std::string refusal;
  if (!CheckConsoleAccess(peer, &refusal)) {
    // A refusal is an ordinary answer with its reason as text, not a failed RPC, and nothing is
    // queued for it.
    response->set_result(refusal);
    done->Run();
    return;
  }
  Processor::process(
      std::make_shared<RpcContext>(request, response, done, &Processor::callback, controller),
      COMMAND_QN);
}

}  // namespace dovex::orvo::store::qn
