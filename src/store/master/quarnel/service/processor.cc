#include "store/master/quarnel/service/processor.h"

#include <google/protobuf/stubs/callback.h>

#include <string>

#include "orvo_log.h"
#include "orvoconsole.pb.h"
#include "rpc/flags.h"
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
namespace {

// Room left in an answer's frame for its meta and the result's field head.
constexpr uint64_t kAnswerFrameRoom = 1024;

// An answer the RPC layer would refuse to send (the caller would see only a
// failed call) is replaced by one that says why.
void FitAnswer(::console::CommandResponse* response) {
  const auto limit = static_cast<uint64_t>(rpc::FLAGS_max_response_body_size);
  const uint64_t size = response->result().size();
  if (size + kAnswerFrameRoom <= limit) return;
  QN_LOG(warning) << "a console answer of " << size
                  << " bytes is above max_response_body_size (" << limit << "); not sent";
  response->set_result("Answer not sent: it is " + std::to_string(size) +
                       " bytes, more than the master sends in one answer (max_response_body_size=" +
                       std::to_string(limit) + " bytes).\n");
}

}  // namespace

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
  HandToUpdateThread(
      QuarnelUpdate::GetInstance(), std::move(ctx),
      [](const std::shared_ptr<RpcContext>& queued) {
        CommandHandle::get_instance().ExecuteCommand(queued);
      },
      &AnswerRefusedCommand);
}

void Processor::callback(std::shared_ptr<RpcContext> ctx) {
  if (ctx == nullptr || ctx->done == nullptr) return;
  if (auto* response = dynamic_cast<::console::CommandResponse*>(ctx->response)) {
    FitAnswer(response);
  }
  ctx->done->Run();
}

}  // namespace qn
}  // namespace dovex::orvo::store
