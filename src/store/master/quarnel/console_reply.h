#pragma once

#include <memory>
#include <string>

#include "store/master/quarnel/rpc_context.h"

namespace dovex::orvo::store::qn {

// The closing step of every console command, wherever it ends (a handler, or
// a manager's completion): sets the response's `result` (a
// console::CommandResponse) to `reply` and completes the call through the
// context's callback. Call it exactly once per command.
void ReplyAndFinish(const std::shared_ptr<RpcContext>& ctx, const std::string& reply);

}  // namespace dovex::orvo::store::qn
