/*
 * Receives the RPCs of storage nodes and the admin console, and settles on the RPC thread what
 * needs no update thread. For the node service, CallMethod checks the leader fence before the
 * generated dispatch reaches a Deal method; disk batches then pass the size checks in
 * HandDiskBatch and enter by the liveness door. Console commands pass an access check and a size
 * check before Processor queues them. On each path done runs once the answer is in place, so an
 * early exit runs it and returns at once.
 */
#include "store/master/quarnel/service/quarnel_impl.h"

#include <memory>

#include "orvo_log.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "store/master/quarnel/service/call_handoff.h"
#include "store/master/quarnel/console/console_access_policy.h"
#include "store/master/quarnel/console/console_request_size.h"
#include "store/master/quarnel/disk/disk_batch_limits.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/service/processor.h"
#include "store/master/quarnel/election/quarnel_election.h"

namespace dovex::orvo::store::qn {
namespace {

// The caller's ip:port, for the log lines of refused requests; "" without
// an RPC controller.
std::string PeerOf(google::protobuf::RpcController* controller) {
  const auto* cntl = dynamic_cast<const rpc::Controller*>(controller);
  return cntl != nullptr ? cntl->remote_side().ToString() : std::string();
}

// The register request names its repeated field reqs, while the template below reads req. Overload
// resolution prefers this plain function on an exact match, so HandDiskBatch can call EntriesOf
// for every batch type.
size_t EntriesOf(const ::store::BatchRegisterDiskRequest& request) { return request.reqs_size(); }
template <class Request>
size_t EntriesOf(const Request& request) {
  return request.req_size();
}

// A storage node's batch, handed to the disk manager's handler on the update
// thread by the liveness door; the handler runs done. A batch larger than
// any node sends is answered here, on the RPC thread: each entry refused,
// or the call failed when it carries more than kMaxEntriesRefusedOneByOne.
template <class Request, class Ack>
void HandDiskBatch(QuarnelUpdate& update, DiskManager& disks,
                   void (DiskManager::*handler)(const Request*, Ack*, google::protobuf::Closure*,
                                                const std::string&),
                   google::protobuf::RpcController* controller, const Request* request,
                   Ack* response, google::protobuf::Closure* done) {
  const size_t entries = EntriesOf(*request);
  // Tested before RefuseOversized, which answers entry by entry: past this bound even building
  // that many refusals is avoided, and the ack stays empty.
  if (entries > kMaxEntriesRefusedOneByOne) {
    // A static in a template exists once per instantiation, so each batch type has its own line
    // limit, shared by all service objects.
    static PeerLineLimit lines;
    QN_LIMITED_LOG(lines, warning) << request->GetDescriptor()->name() << " of " << entries
                                   << " entries failed whole (at most " << kMaxBatchEntries
                                   << "), from " << PeerOf(controller);
    // With a controller of another type no error is set, and the call completes with an untouched
    // response.
    if (auto* cntl = dynamic_cast<rpc::Controller*>(controller)) {
      cntl->SetFailed(rpc::EREQUEST, "%s", OversizedBatchReason(entries).c_str());
    }
    done->Run();
    return;
  }
  // True means the response already holds the refusals, so only done is left to run.
  if (disks.RefuseOversized(*request, response, PeerOf(controller))) {
    done->Run();
    return;
  }
  // The peer is copied into a string now, because the work runs later on another thread. The
  // handler gets ctx->done instead of the lambda calling ctx->callback, since a handler may finish
  // the batch after the lambda has returned. `disks` is held by reference and must outlive the
  // queued work.
  HandToUpdateThread(update, controller, request, response, done,
                     [&disks, handler, request, response, peer = PeerOf(controller)](
                         const std::shared_ptr<RpcContext>& ctx) {
                       (disks.*handler)(request, response, ctx->done, peer);
                     },
                     ReceiptLine::kNone, CallClass::kLiveness);
}

}  // namespace

DiskManager& QuarnelServiceImpl::disks() {
  // Resolved at each call, so constructing the service with null does not touch the process's
  // DiskManager.
  return disks_ != nullptr ? *disks_ : DiskManager::GetInstance();
}

void QuarnelServiceImpl::DealBatchRegister(google::protobuf::RpcController* controller,
                                           const ::store::BatchRegisterDiskRequest* request,
                                           ::store::BatchRegisterDiskAck* response,
                                           google::protobuf::Closure* done) {
  HandDiskBatch(update_, disks(), &DiskManager::HandleRegisterRequest, controller, request,
                response, done);
}

void QuarnelServiceImpl::DealBatchHeartbeat(google::protobuf::RpcController* controller,
                                            const ::store::BatchHeartbeatRequest* request,
                                            ::store::BatchHeartbeatAck* response,
                                            google::protobuf::Closure* done) {
  HandDiskBatch(update_, disks(), &DiskManager::HandleHeartbeatRequest, controller, request,
                response, done);
}

void QuarnelServiceImpl::DealBatchBootstrap(google::protobuf::RpcController* controller,
                                            const ::store::BatchBootstrapRequest* request,
                                            ::store::BatchBootstrapAck* response,
                                            google::protobuf::Closure* done) {
  HandDiskBatch(update_, disks(), &DiskManager::HandleBootstrapRequest, controller, request,
                response, done);
}

void QuarnelServiceImpl::DealVDisksCheckDownRequest(
    google::protobuf::RpcController* controller, const ::store::VDisksCheckDownRequest* request,
    ::store::VDisksCheckDownResponse* response, google::protobuf::Closure* done) {
  // Any peer may call this without a session: the receipt line is limited.
  if (const auto* cntl = dynamic_cast<const rpc::Controller*>(controller)) {
    // This line stands in for the hand-off's own receipt, which is why kNone is passed below.
    QN_LIMITED_LOG(check_down_lines_, info)
        << "Received request from " << cntl->remote_side() << " to " << cntl->local_side();
  }
  HandToUpdateThread(update_, controller, request, response, done,
                     [&disks = disks(), request, response, peer = PeerOf(controller)](
                         const std::shared_ptr<RpcContext>& ctx) {
                       // Set before the check and whatever it finds: the caller learns that the
                       // request was taken, not which disks matched.
                       response->set_r(0);
                       disks.CheckDisksDown(*request, peer);
                       // Must follow CheckDisksDown, which still reads the request; once done has
                       // run, the request may be freed.
                       ctx->callback(ctx);
                     },
                     ReceiptLine::kNone, CallClass::kLiveness);
}

void QuarnelServiceImpl::CallMethod(const google::protobuf::MethodDescriptor* method,
                                    google::protobuf::RpcController* controller,
                                    const google::protobuf::Message* request,
                                    google::protobuf::Message* response,
                                    google::protobuf::Closure* done) {
  // Checked once, on entry. Work queued after this point can still be refused at its turn if the
  // fence has lapsed by then.
  if (!fence_.Holds()) {
    if (auto* cntl = dynamic_cast<rpc::Controller*>(controller)) {
      FailNotLeader(cntl);
    } else {
      // FailNotLeader needs an rpc::Controller, so any other controller gets the same text without
      // the error code.
      controller->SetFailed("quarnel is not leader");
    }
    done->Run();
    return;
  }
  ::store::QuarnelService::CallMethod(method, controller, request, response, done);
}

void QuarnelServiceImpl::DealQuarnelAgentRequest(google::protobuf::RpcController* /*controller*/,
                                                 const ::store::QuarnelAgentRequest* /*request*/,
                                                 ::store::QuarnelAgentResponse* response,
                                                 google::protobuf::Closure* done) {
  // The guard runs done when the method returns, after r has been set.
  rpc::ClosureGuard done_guard(done);
  response->set_r(0);
}

void QuarnelServiceImpl::DealClusterInfoRequest(google::protobuf::RpcController* controller,
                                                const ::store::ClusterInfoRequest* request,
                                                ::store::ClusterInfoResponse* response,
                                                google::protobuf::Closure* done) {
  // Takes the defaults: a debug receipt line and the outside door. The request is not captured
  // because nothing in it is read.
  HandToUpdateThread(update_, controller, request, response, done,
                     [response](const std::shared_ptr<RpcContext>& ctx) {
                       response->set_wwn(QuarnelElection::GetInstance().wwn());
                       response->set_r(0);
                       ctx->callback(ctx);
                     });
}

void QuarnelCommandServiceImpl::DealCommand(google::protobuf::RpcController* controller,
                                            const ::console::CommandRequest* request,
                                            ::console::CommandResponse* response,
                                            google::protobuf::Closure* done) {
  // Logged before the access check, so refused callers leave a receipt too. Processor uses the
  // hand-off that logs no receipt, so the line is not doubled.
  LogReceivedCall(controller);
  const auto* cntl = dynamic_cast<const rpc::Controller*>(controller);
  const std::string peer = cntl != nullptr ? cntl->remote_side().ToString() : std::string();
  std::string refusal;
  // Access comes first, so a refused peer's request is never measured. Without an rpc::Controller
  // the policy is asked about an empty peer.
  if (!CheckConsoleAccess(peer, &refusal, &refused_lines_)) {
    // The refusal travels as result text and the RPC itself succeeds, so the console shows it like
    // a command's output.
    response->set_result(refusal);
    done->Run();
    return;
  }
  // Measured here, on the RPC thread: the update thread never splits or logs
  // a request larger than any command.
  if (std::string oversized = ConsoleRequestSizeRefusal(*request); !oversized.empty()) {
    QN_LIMITED_LOG(oversized_lines_, warning) << "Console request from " << peer << " answered: "
                                               << oversized;
    // The text is moved away here, so the log line above has to come first.
    response->set_result(std::move(oversized));
    done->Run();
    return;
  }
  // The context is packed here because Processor counts the call before handing it on. With
  // Processor::callback as its completion, calling ctx->callback runs done.
  Processor::process(
      std::make_shared<RpcContext>(request, response, done, &Processor::callback, controller),
      COMMAND_QN);
}

}  // namespace dovex::orvo::store::qn
