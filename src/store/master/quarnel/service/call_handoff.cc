/*
 * Moves a call from the RPC thread to the update pool, and answers it when the pool refuses. The
 * longer HandToUpdateThread packs the raw RPC arguments into an RpcContext and passes it to the
 * shorter one, which builds a task and a refusal handler around that context and chooses the
 * submit door by call class. FailRefusedCall, the default refusal, sets the error on the
 * controller and then completes the call through the context's callback.
 */
#include "store/master/quarnel/service/call_handoff.h"

#include <google/protobuf/message.h>
#include <google/protobuf/stubs/callback.h>

#include <utility>

#include "common/error_code.h"
#include "orvo_log.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "store/master/quarnel/service/processor.h"

namespace dovex::orvo::store::qn {

void FailNotLeader(rpc::Controller* cntl) {
  cntl->SetFailed(error::QN_ERR_QUARNEL_NOT_LEADER, "%s",
                  error::GetErrorMessage(error::QN_ERR_QUARNEL_NOT_LEADER));
}

void LogReceivedCall(google::protobuf::RpcController* controller) {
  const auto* cntl = dynamic_cast<const rpc::Controller*>(controller);
  // The cast gives null for a null controller or one of another type; the call then goes on
  // without a receipt line.
  if (cntl == nullptr) return;
  QN_LOG(debug) << "Received request[log_id=" << cntl->log_id() << "] from "
                << cntl->remote_side() << " to " << cntl->local_side();
}

void FailRefusedCall(const std::shared_ptr<RpcContext>& ctx, QuarnelUpdate::Refusal why) {
  if (auto* cntl = dynamic_cast<rpc::Controller*>(ctx->controller)) {
    switch (why) {
      case QuarnelUpdate::Refusal::kBusy:
        cntl->SetFailed(rpc::ELIMIT, "the master is busy, try again");
        break;
      case QuarnelUpdate::Refusal::kStopped:
        cntl->SetFailed(rpc::ELOGOFF, "the master is shutting down");
        break;
      case QuarnelUpdate::Refusal::kNotLeader:
        FailNotLeader(cntl);
        break;
    }
  } else if (ctx->controller != nullptr) {
    // A controller of another type takes only a text, so the refusal's name replaces the error
    // code.
    ctx->controller->SetFailed(std::string("update pool refused the call: ") + RefusalName(why));
  }
  // Comes last because it runs done: the error must be set by then, and the controller may be gone
  // afterwards.
  ctx->callback(ctx);
}

void HandToUpdateThread(QuarnelUpdate& update, std::shared_ptr<RpcContext> ctx, UpdateWork work,
                        RefusalAnswer refuse, CallClass call_class) {
  // The task and the refusal share the context; exactly one of them runs.
  // A call comes from outside: a full queue answers it busy.
  QuarnelUpdate::Task task = [ctx, work = std::move(work)] { work(ctx); };
  // Task and refusal each hold their own shared_ptr, so the context lives on after this function
  // returns, whichever of them runs.
  QuarnelUpdate::OnRefused on_refused = [ctx, refuse](QuarnelUpdate::Refusal why) {
    refuse(ctx, why);
  };
  if (call_class == CallClass::kLiveness) {
    update.SubmitLiveness(std::move(task), std::move(on_refused));
    return;
  }
  // What the parsed request holds counts against the outside budget while
  // the call waits (a statistics report can hold megabytes), against its
  // peer's share.
  const size_t held = ctx->request != nullptr ? ctx->request->SpaceUsedLong() : 0;
  // A context without a request counts as 0 bytes. SpaceUsedLong measures the parsed message in
  // memory, not its size on the wire.
  update.SubmitFromOutside(std::move(task), std::move(on_refused), held,
                           PeerAddressOf(ctx->controller));
}

void HandToUpdateThread(QuarnelUpdate& update, google::protobuf::RpcController* controller,
                        const google::protobuf::Message* request,
                        google::protobuf::Message* response, google::protobuf::Closure* done,
                        UpdateWork work, ReceiptLine receipt, CallClass call_class) {
  if (receipt == ReceiptLine::kDebug) LogReceivedCall(controller);
  HandToUpdateThread(
      update, std::make_shared<RpcContext>(request, response, done, &Processor::callback, controller),
      std::move(work), &FailRefusedCall, call_class);
}

}  // namespace dovex::orvo::store::qn
