#include "common/coordinator/orvo_client/orvo_watch.h"

#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/coordinator/orvo_client/watch_table.h"
#include "common/error_code.h"

namespace dovex::orvo::common::coordinator::orvoclient {

OrvoWatch::OrvoWatch(std::shared_ptr<OrvoServiceStub> stub, std::shared_ptr<WatchTable> watch_table)
    : stub_(std::move(stub)), watch_table_(std::move(watch_table)) {}

OrvoWatch::~OrvoWatch() = default;

int64_t OrvoWatch::Watch(const Slice<unsigned char>&, std::function<void(WatchResult)>, std::vector<OpOption>) {
  return -1;
}

Error OrvoWatch::Close(int64_t) { return Error(-error::GEN_ERR_NOT_SUPPORT, "Not Support"); }

Error OrvoWatch::Close() { return Error(-error::GEN_ERR_NOT_SUPPORT, "Not Support"); }

Error OrvoWatch::WatchKey(const std::string&, const std::string&, WatchKeyCallback, void*) {
  // Watch events travel over RPC streams, which the RPC layer does not offer yet.
  return Error(-error::KC_ERR_STREAM_CREATE_FAIL, "watch key failed to create stream");
}

void OrvoWatch::Backoff(int32_t* delay_ms, int32_t first_ms) {
  if (*delay_ms == 0) {
    *delay_ms = first_ms;
  } else if (*delay_ms < 2 * first_ms) {
    *delay_ms *= 2;
  }
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
