#include "common/coordinator/orvo_client/kv_call.h"

#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::orvoclient {

void LogFailedKvCall(const rpc::Controller& cntl) {
  ORVO_LOG(indexclient_logger, error) << "brpc failed: " << cntl.ErrorText();
}

coordinator::Error KvCallError(OrvoServiceStub& stub, const common::Error& status,
                               const orvorpcpb::ResponseHeader* header) {
  if (status.Code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "rpc failed: code = " << status.Code()
                                        << " message=" << status.Message();
    stub.HandleIOError(status.Code());
    return coordinator::Error(status.Code(), status.Message());
  }
  const auto& err = header->err();
  if (err.code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "response error=" << err.code() << " message=" << err.msg();
    stub.HandleIOError(err.code());
    return coordinator::Error(err.code(), err.msg());
  }
  return {};
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
