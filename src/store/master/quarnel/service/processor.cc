/*
 * Takes a packed console call, counts it and passes it to the update thread, where CommandHandle
 * executes it. The callback here is the other end of the path: it runs the done closure that the
 * context carries.
 */
#include "store/master/quarnel/service/processor.h"

#include <google/protobuf/stubs/callback.h>

#include "orvo_log.h"
#include "store/master/quarnel/service/call_handoff.h"
#include "store/master/quarnel/console/command_common.h"
#include "store/master/quarnel/service/qn_monitor.h"
#include "store/master/quarnel/console/quarnel_command.h"

namespace dovex::orvo::store {

const char* QuarnelTypeName(QuarnelType type) {
  switch (type) {
    case COMMAND_QN:
      return "COMMAND_QN";
  }
  return "";
}

namespace qn {

void Processor::process(std::shared_ptr<RpcContext> ctx, const QuarnelType& type) {
  QNMonitor& monitor = QNMonitor::monitor();
  // Counted before the kind is checked, so a call of an unknown kind counts too.
  monitor.AddSucceed(1);
  QN_LOG(debug) << " process " << QuarnelTypeName(type)
                << ", processed: " << monitor.SucceedCount();

  if (type != COMMAND_QN) {
    QN_LOG(debug) << "unknown type to process. ";
    // Nobody else will complete the call.
    if (ctx != nullptr && ctx->callback != nullptr) ctx->callback(ctx);
    return;
  }
  // The context is moved out, so ctx is empty from here on; the work gets it back as `queued`.
  HandToUpdateThread(
      QuarnelUpdate::GetInstance(), std::move(ctx),
      [](const std::shared_ptr<RpcContext>& queued) {
        CommandHandle::get_instance().ExecuteCommand(queued);
      },
      &AnswerRefusedCommand);
}

void Processor::callback(std::shared_ptr<RpcContext> ctx) {
  if (ctx == nullptr || ctx->done == nullptr) return;
  ctx->done->Run();
}

}  // namespace qn
}  // namespace dovex::orvo::store
