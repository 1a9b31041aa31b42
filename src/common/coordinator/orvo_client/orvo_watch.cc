/*
 * Forwards key watches to the registry, which does the registering and holds the watches, and
 * refuses range watches and closing by id. Backoff keeps no state of its own: a retry loop passes
 * in its last pause and gets the next one back.
 */
#include "common/coordinator/orvo_client/orvo_watch.h"

#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/coordinator/orvo_client/watch_context.h"
#include "common/coordinator/orvo_client/watch_registry.h"
#include "common/error_code.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::orvoclient {

// stub_ copies the pointer before registry_ moves it away; this relies on stub_ being declared
// first in the class.
OrvoWatch::OrvoWatch(std::shared_ptr<OrvoServiceStub> stub)
    : stub_(stub), registry_(std::make_shared<WatchRegistry>(std::move(stub))) {}

OrvoWatch::~OrvoWatch() { registry_->CloseAll(); }

int64_t OrvoWatch::Watch(const Slice<unsigned char>&, std::function<void(WatchResult)>, std::vector<OpOption>) {
  return -1;
}

Error OrvoWatch::Close(int64_t) { return Error(-error::GEN_ERR_NOT_SUPPORT, "Not Support"); }

Error OrvoWatch::Close() { return Error(-error::GEN_ERR_NOT_SUPPORT, "Not Support"); }

Error OrvoWatch::WatchKey(const std::string& key, const std::string& cookie, WatchKeyCallback callback,
                         void* context) {
  auto watch = std::make_shared<WatchKeyCallbackContext>(callback, context, key, cookie);
  common::Error err = registry_->WatchKeyInternal(watch);
  if (err.Code() == 0) ORVO_LOG(indexclient_logger, info) << "Watch key success, key=" << key << ", cookie=" << cookie;
  return Error(err.Code(), err.Message());
}

// Start with *delay_ms at 0. With first_ms 100 successive calls give 100, 200, 200: the 200 is no
// longer below 2 * 100 and stays.
void OrvoWatch::Backoff(int32_t* delay_ms, int32_t first_ms) {
  if (*delay_ms == 0) {
    *delay_ms = first_ms;
  } else if (*delay_ms < 2 * first_ms) {
    *delay_ms *= 2;
  }
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
