#pragma once

// How a master RPC method hands its call to the update thread.
//
// Every method whose work runs on the update thread (disk batches, vdisk down
// checks, cluster info, console commands, ...) goes through
// HandToUpdateThread, so that they share one receipt line, one context and one
// answer for the calls the update thread will not run:
//
//   void QuarnelServiceImpl::DealBatchHeartbeat(RpcController* cntl,
//                                               const BatchHeartbeatRequest* req,
//                                               BatchHeartbeatAck* ack, Closure* done) {
//     HandToUpdateThread(update_, cntl, req, ack, done,
//                        [req, ack](const std::shared_ptr<RpcContext>& ctx) {
//                          DiskManager::GetInstance().HandleHeartbeatRequest(req, ack, ctx->done);
//                        },
//                        ReceiptLine::kNone);
//   }
//
// `work` runs once, on the update thread, and answers the call: it fills the
// response and runs ctx->done (directly or through ctx->callback(ctx)). The
// RPC thread only logs, packs and submits; it never runs done itself unless
// the task is refused. A refused call is answered at once (or, when this
// master's fence no longer holds at the task's turn, from the update thread),
// and `work` never runs (see FailRefusedCall for the answers).
//
// The request, the response and done stay valid until done has run; work
// captures typed pointers to them rather than casting ctx's.

#include <functional>
#include <memory>

#include "store/master/quarnel/env/peer_address.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/env/rpc_context.h"

namespace google::protobuf {
class RpcController;
}  // namespace google::protobuf

namespace dovex::orvo::rpc {
class Controller;
}  // namespace dovex::orvo::rpc

namespace dovex::orvo::store::qn {

// The update thread's part of a call.
using UpdateWork = std::function<void(const std::shared_ptr<RpcContext>& ctx)>;

// How a refused call is answered: sets the answer, then completes the call
// through ctx->callback.
using RefusalAnswer = void (*)(const std::shared_ptr<RpcContext>& ctx,
                               QuarnelUpdate::Refusal why);

// Which door of the update pool a call enters by (QuarnelUpdate).
enum class CallClass {
  kOutside,   // SubmitFromOutside, counted with what its request holds, by its peer's address
  kLiveness,  // SubmitLiveness: a storage node's heartbeat, bootstrap, registration or down check
};

// Whether the hand-off logs the receipt of the call.
enum class ReceiptLine {
  kDebug,  // "Received request[log_id=<id>] from <ip:port> to <ip:port>" at debug
  kNone,   // nothing (the method logs its own line, or none)
};

// The default refusal answer: the call fails through its controller with
//   busy       ELIMIT  "the master is busy, try again"
//   stopped    ELOGOFF "the master is shutting down"
//   not leader 12204   "quarnel is not leader" (FailNotLeader)
// A context without a controller is completed with an untouched response.
void FailRefusedCall(const std::shared_ptr<RpcContext>& ctx, QuarnelUpdate::Refusal why);

// Logs the receipt (per `receipt`), wraps the call in an RpcContext whose
// callback runs done, and submits `work` with it to `update` (the process's
// update pool, or a test's runner).
void HandToUpdateThread(QuarnelUpdate& update, google::protobuf::RpcController* controller,
                        const google::protobuf::Message* request,
                        google::protobuf::Message* response, google::protobuf::Closure* done,
                        UpdateWork work, ReceiptLine receipt = ReceiptLine::kDebug,
                        CallClass call_class = CallClass::kOutside);

// The second half, for a call already packed in a context (the console's
// request processor, which counts the call in between): submits `work` with
// `ctx`, or answers the call with `refuse`.
void HandToUpdateThread(QuarnelUpdate& update, std::shared_ptr<RpcContext> ctx, UpdateWork work,
                        RefusalAnswer refuse = &FailRefusedCall,
                        CallClass call_class = CallClass::kOutside);

// Fails a call because this master may no longer lead (its fence does not
// hold): QN_ERR_QUARNEL_NOT_LEADER, "quarnel is not leader".
void FailNotLeader(rpc::Controller* cntl);

// The receipt line of the first half, for methods that check the caller
// before they hand the call on.
void LogReceivedCall(google::protobuf::RpcController* controller);

}  // namespace dovex::orvo::store::qn
