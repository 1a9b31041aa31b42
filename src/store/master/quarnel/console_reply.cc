/*
 * Stores a console command's answer text in its protobuf response and runs the completion
 * callback; a response of another type is logged and the call still completes.
 */
#include "store/master/quarnel/console_reply.h"

#include "orvo_log.h"
#include "orvoconsole.pb.h"

namespace dovex::orvo::store::qn {

void ReplyAndFinish(const std::shared_ptr<RpcContext>& ctx, const std::string& reply) {
  auto* response = dynamic_cast<::console::CommandResponse*>(ctx->response);
  if (response != nullptr) {
    response->set_result(reply);
  } else {
    QN_LOG(error) << "console reply has no CommandResponse to write into";
  }
  if (ctx->callback != nullptr) ctx->callback(ctx);
}

}  // namespace dovex::orvo::store::qn
