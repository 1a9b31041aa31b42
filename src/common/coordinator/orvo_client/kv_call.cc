/*
 * Turns the end of a KvService call into the error its caller sees, logging failures and passing
 * their codes to the service stub. The transport status is judged first, and the reply header
 * counts only after an answer. The stub is held weakly, so a call that ends after the stub has
 * gone still yields its error.
 */
#include "common/coordinator/orvo_client/kv_call.h"

#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::orvoclient {

void LogFailedKvCall(const rpc::Controller& cntl) {
  ORVO_LOG(indexclient_logger, error) << "brpc failed: " << cntl.ErrorText();
}

namespace {

void HandleIOError(const std::weak_ptr<OrvoServiceStub>& stub, int code) {
  if (auto live = stub.lock()) live->HandleIOError(code);
}

}  // namespace

coordinator::Error KvCallError(const std::weak_ptr<OrvoServiceStub>& stub, const common::Error& status,
                               const orvorpcpb::ResponseHeader* header, IOErrorHook hook) {
  // The header is read only below this branch, so it may be null whenever status is not 0.
  if (status.Code() != 0) {
    if (hook == IOErrorHook::kBeforeLog) HandleIOError(stub, status.Code());
    ORVO_LOG(indexclient_logger, error) << "rpc failed: code = " << status.Code()
                                        << " message=" << status.Message();
    if (hook == IOErrorHook::kAfterLog) HandleIOError(stub, status.Code());
    return coordinator::Error(status.Code(), status.Message());
  }
  const auto& err = header->err();
  if (err.code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "response error=" << err.code() << " message=" << err.msg();
    HandleIOError(stub, err.code());
    return coordinator::Error(err.code(), err.msg());
  }
  return {};
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
