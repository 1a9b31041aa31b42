/*
 * Moves console calls from the thread that received them to the update thread, where CommandHandle
 * runs them. The shared context travels inside the queued task, so it outlives the return from
 * process. The answer comes later, through the context's callback, which runs the RPC's closure.
 */
#include "store/master/quarnel/processor.h"

#include <google/protobuf/stubs/callback.h>

#include "orvo_log.h"
#include "store/master/quarnel/command_common.h"
#include "store/master/quarnel/qn_monitor.h"
#include "store/master/quarnel/quarnel_command.h"
#include "store/master/quarnel/quarnel_update.h"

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
  monitor.AddSucceed(1);
  QN_LOG(debug) << " process " << QuarnelTypeName(type)
                << ", processed: " << monitor.SucceedCount();

  if (type != COMMAND_QN) {
    QN_LOG(debug) << "unknown type to process. ";
    // Nobody else will complete the call.
    if (ctx != nullptr && ctx->callback != nullptr) ctx->callback(ctx);
    return;
  }
  const bool queued = QuarnelUpdate::GetInstance().Submit(
      [ctx] { CommandHandle::get_instance().ExecuteCommand(ctx); });
  // Submit returns false only when the pool is not running; the task then never runs, so answering
  // here cannot answer twice.
  if (!queued && ctx != nullptr && ctx->response != nullptr) {
    ReplyAndFinish(ctx, "Command not run: the master is not running its update thread.");
  }
}

void Processor::callback(std::shared_ptr<RpcContext> ctx) {
  // Must run once per call: a closure made by protobuf's NewCallback deletes itself when run.
  if (ctx != nullptr && ctx->done != nullptr) ctx->done->Run();
}

}  // namespace qn
}  // namespace dovex::orvo::store
