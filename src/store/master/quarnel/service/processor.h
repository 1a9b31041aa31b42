#pragma once

#include <cstdint>
#include <memory>

#include "store/master/quarnel/env/rpc_context.h"

namespace dovex::orvo::store {

// The kind of work a context carries to Processor::process.
enum QuarnelType : int32_t {
  COMMAND_QN = 1,  // an admin console command
};

// "COMMAND_QN", or "" for a value that names no kind.
const char* QuarnelTypeName(QuarnelType type);

namespace qn {

// Hands a console call from the RPC worker thread to the update thread.
class Processor {
 public:
  // Counts the call (process_succeed_count), then for COMMAND_QN hands
  // CommandHandle::ExecuteCommand with `ctx` to the update thread
  // (HandToUpdateThread) and returns at once; the command answers the call
  // from the update thread. A call the update pool refuses is answered here
  // with a console text ("Command not run: the master is busy, try again.",
  // "Command not run: the master is not running its update thread.").
  // Another kind is logged and completed without an answer text.
  // `ctx->callback` should be Processor::callback.
  static void process(std::shared_ptr<RpcContext> ctx, const QuarnelType& type);

  // The completion of every context: runs its done closure, when it has one
  // (the answer is in place: ReplyAndFinish).
  static void callback(std::shared_ptr<RpcContext> ctx);
};

}  // namespace qn
}  // namespace dovex::orvo::store
