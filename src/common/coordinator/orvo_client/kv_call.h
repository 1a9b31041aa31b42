// One asynchronous KvService call to the index server of a slot, and what
// its end means for the caller's result.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "common/coordinator/error.h"
#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/error.h"
#include "common/error_code.h"
#include "orvo_log.h"
#include "rpc/callback.h"
#include "rpc/controller.h"
#include "service_rpc.pb.h"

namespace dovex::orvo::common::coordinator::orvoclient {

template <typename Request, typename Response>
using KvMethod = void (orvorpcpb::KvService_Stub::*)(google::protobuf::RpcController*, const Request*, Response*,
                                                     google::protobuf::Closure*);

// status: 0 after an answer, -12308 after a failed call, -13602 when no index
// server serves the slot (reply and cntl then null). The reply is valid only
// during the call.
template <typename Response>
using KvReplyHandler =
    std::function<void(const common::Error& status, const Response* reply, const rpc::Controller* cntl)>;

// What runs on an RPC thread when a call has ended: hands its status to done.
template <typename Response>
using KvResponseHandler = void (*)(const rpc::Controller& cntl, const Response& reply,
                                   const KvReplyHandler<Response>& done);

// Logs a failed call ("brpc failed: ...").
void LogFailedKvCall(const rpc::Controller& cntl);

// The reply handlers' common body: done with -12308 after a failed call (and
// its "brpc failed: " line), with 0 after an answer.
template <typename Response>
void HandleKvResponse(const rpc::Controller& cntl, const Response& reply, const KvReplyHandler<Response>& done) {
  common::Error status;
  if (cntl.Failed()) {
    LogFailedKvCall(cntl);
    status = common::Error(error::APPEND_ERR_CONNECT_FAIL);
  }
  done(status, &reply, &cntl);
}

// Sends request with method to the index server of slot without waiting:
// 0 once sent, -13602 when no index server serves the slot. done runs exactly
// once: on this thread before SendKvCall returns when no index server serves
// the slot (after the line " can't find io_channel for slot " when
// log_missing_slot), otherwise through handle on an RPC thread when the call
// has ended.
template <typename Request, typename Response>
common::Error SendKvCall(const OrvoServiceStub& stub, int32_t slot, Request request,
                         KvMethod<Request, Response> method, KvResponseHandler<Response> handle,
                         KvReplyHandler<Response> done, bool log_missing_slot = false);

// After a failed call, whether the code goes to the stub's HandleIOError
// before the "rpc failed" line (the reads) or after it (the writes).
enum class IOErrorHook { kAfterLog, kBeforeLog };

// The error of an ended call for the caller's result: the transport status,
// else the reply header's error (logged, and handed to the stub's
// HandleIOError so that a stale slot view is refreshed, while the client
// lives); success otherwise. A completion holds the stub weakly: after the
// client has gone there is no view to refresh, and the stub ends with the
// client, on the client's thread.
coordinator::Error KvCallError(const std::weak_ptr<OrvoServiceStub>& stub, const common::Error& status,
                               const orvorpcpb::ResponseHeader* header, IOErrorHook hook);

template <typename Request, typename Response>
common::Error SendKvCall(const OrvoServiceStub& stub, int32_t slot, Request request,
                         KvMethod<Request, Response> method, KvResponseHandler<Response> handle,
                         KvReplyHandler<Response> done, bool log_missing_slot) {
  std::shared_ptr<rpc::Channel> channel = stub.GetRpcChannelBySlot(slot);
  if (!channel) {
    if (log_missing_slot) ORVO_LOG(indexclient_logger, error) << " can't find io_channel for slot " << slot;
    const common::Error missing(error::IDX_ERR_SHARD_NOT_FOUND);
    done(missing, nullptr, nullptr);
    return missing;
  }
  // The RPC layer reads the request until the call ends, so it travels with
  // the controller, the reply and the handler.
  struct Call {
    Request request;
    Response response;
    rpc::Controller cntl;
    KvReplyHandler<Response> done;
  };
  auto call = std::make_unique<Call>();
  call->request = std::move(request);
  call->done = std::move(done);
  Call* raw = call.get();
  orvorpcpb::KvService_Stub service(channel.get());
  (service.*method)(&raw->cntl, &raw->request, &raw->response,
                    rpc::NewCallback(
                        [handle](std::unique_ptr<Call> ended) { handle(ended->cntl, ended->response, ended->done); },
                        std::move(call)));
  return {};
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
