// OrvoWatch: notifying a key's watchers and collecting their answers.
#include <chrono>
#include <sstream>
#include <thread>

#include "common/coordinator/orvo_client/brpc_utils.h"
#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/coordinator/orvo_client/orvo_watch.h"
#include "common/coordinator/orvo_client/value_text.h"
#include "common/error_code.h"
#include "orvo_log.h"
#include "rpc/controller.h"
#include "service_rpc.pb.h"

namespace dovex::orvo::common::coordinator::orvoclient {

namespace {

// NotifyKeyWatcher sends a notification at most this many times, and pauses after each attempt
// that fails with a retryable code, the third one included.
constexpr int kNotifyAttempts = 3;
// Polls are counted from 1 and the last is the 401st, so with a notify_poll_pause of p the wait
// for answers sleeps at most 401 times p, plus the time of the calls themselves.
constexpr int kResultPolls = 401;
// The server did not answer (-112: host down) or the client's slot view is
// stale: worth another attempt after a view refresh.
constexpr int kHostDown = -112;

bool WorthRetrying(int code) {
  return code == -error::IDX_ERR_SHARD_NOT_FOUND || code == -error::KC_ERR_BRPC_CNTL_FAIL ||
         code == -error::KC_ERR_SLOT_VIEW_NOT_MATCH || code == kHostDown;
}

// What one notification carries until its caller's callback has run.
struct NotifyKeyCallbackContext {
  NotifyCallback callback;
  // Handed back to callback as it is and not owned here, so it must stay valid until the callback
  // has run, which can be well after NotifyKeyWatcher has returned.
  void* arg;
  std::string key;
  // A copy of the caller's bytes, made before the first attempt: each attempt sends it again, and
  // the caller may free its buffer once NotifyKeyWatcher has returned. The callback does not
  // receive it; HandleNotifyCallback only logs its size.
  std::string value;
  WatchEvent::EventType type;
};

common::Error CallFailure(const rpc::Controller& cntl) {
  return common::Error(error::KC_ERR_BRPC_CNTL_FAIL, CallFailureText(cntl).c_str());
}

common::Error NoServer() { return common::Error(error::IDX_ERR_SHARD_NOT_FOUND, "can't find server for shard"); }

// One NotifyKey call to the index server of slot.
common::Error NotifyKeyWatcherInternal(const OrvoServiceStub& stub, int32_t slot, const std::string& key,
                                       const orvorpcpb::NotifyKeyRequest& request,
                                       orvorpcpb::NotifyKeyResponse* response) {
  std::shared_ptr<rpc::Channel> channel = stub.GetRpcChannelBySlot(slot);
  if (!channel) {
    ORVO_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot;
    return NoServer();
  }
  ORVO_LOG(indexclient_logger, info) << "NotifyKeyWatcher key=" << key;
  rpc::Controller cntl;
  orvorpcpb::WatchService_Stub(channel.get()).NotifyKey(&cntl, &request, response, nullptr);
  if (cntl.Failed()) {
    ORVO_LOG(indexclient_logger, error) << "NotifyKeyWatcher failed, key: " << key << ", err: " << cntl.ErrorText()
                                        << ", remote: " << cntl.remote_side() << ", local: " << cntl.local_side()
                                        << ", latency=" << cntl.latency_us() << "us";
    return CallFailure(cntl);
  }
  ORVO_LOG(indexclient_logger, info) << "Received response from " << cntl.remote_side() << " to "
                                     << cntl.local_side() << " (attached=)"
                                     << " latency=" << cntl.latency_us() << "us";
  // Reaching the server is not success yet: its own verdict is in the header, and that code and
  // text are passed on as they are, 0 included.
  const auto& err = response->header().err();
  if (err.code() == 0) {
    ORVO_LOG(indexclient_logger, info) << "NotifyKeyWatcher success, request key: " << key
                                       << ", resp key: " << response->key()
                                       << ", wathch_num: " << response->watcher_num() << ", seq: " << response->seq()
                                       << ", remote: " << cntl.remote_side() << ", local: " << cntl.local_side()
                                       << ", latency=" << cntl.latency_us() << "us";
  } else {
    ORVO_LOG(indexclient_logger, error) << "NotifyKeyWatcher failed, key: " << key
                                        << ", resp key: " << response->key()
                                        << ", wathch_num: " << response->watcher_num()
                                        << ", seq: " << response->seq() << ", remote: " << cntl.remote_side()
                                        << ", local: " << cntl.local_side() << ", latency=" << cntl.latency_us()
                                        << "us"
                                        << ", err: " << err.code();
  }
  return common::Error(err.code(), err.msg().c_str());
}

// One GetNotifyResult call; on success appends the answers to *results and
// writes *status.
common::Error GetNotifyKeyWatcherResult(const OrvoServiceStub& stub, int32_t slot, const std::string& key,
                                        uint64_t seq, orvorpcpb::NotifyStatus* status,
                                        std::vector<NotifyResult>* results) {
  std::shared_ptr<rpc::Channel> channel = stub.GetRpcChannelBySlot(slot);
  if (!channel) {
    ORVO_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot;
    return NoServer();
  }
  orvorpcpb::GetNotifyResultRequest request;
  request.set_key(key);
  request.set_seq(seq);
  request.set_shard_sn(slot);
  request.set_view_version(stub.view_version());
  orvorpcpb::GetNotifyResultResponse response;
  rpc::Controller cntl;
  orvorpcpb::WatchService_Stub(channel.get()).GetNotifyResult(&cntl, &request, &response, nullptr);
  ORVO_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher result request, key: " << key << ", seq: " << seq
                                     << ", remote side: " << cntl.remote_side()
                                     << ", local side: " << cntl.local_side() << ", latency=" << cntl.latency_us()
                                     << "us";
  if (cntl.Failed()) {
    ORVO_LOG(indexclient_logger, error) << "GetNotifyKeyWatcher failed, key: " << key << ", seq: " << seq
                                        << ", err: " << cntl.ErrorCode() << ", remote: " << cntl.remote_side()
                                        << ", local: " << cntl.local_side() << ", latency=" << cntl.latency_us()
                                        << "us";
    return CallFailure(cntl);
  }
  const auto& err = response.header().err();
  std::ostringstream fields;
  fields << "request key: " << key << ", seq: " << seq << ", resp key: " << response.key() << ", seq: " << seq
         << ", status: " << response.status() << ", acks_size: " << response.client_acks_size()
         << ", remote: " << cntl.remote_side() << ", local: " << cntl.local_side()
         << ", latency=" << cntl.latency_us() << "us";
  // This is the last error return. Up to here neither *status nor *results has been touched, so a
  // failed poll leaves the caller's status as an earlier poll set it.
  if (err.code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "GetNotifyKeyWatcher failed, " << fields.str() << ", err: " << err.code();
    return common::Error(err.code(), err.msg().c_str());
  }
  ORVO_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher success, " << fields.str();
  for (const auto& ack : response.client_acks()) {
    results->push_back(NotifyResult{ack.client_cookie(), ack.result()});
    ORVO_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher success. ack.cookie=" << ack.client_cookie()
                                       << ", ack.result: " << ack.result();
  }
  *status = response.status();
  return {};
}

// Queues the caller's callback with the outcome; it runs inside Completion.
void HandleNotifyCallback(OrvoServiceStub& stub, std::shared_ptr<NotifyKeyCallbackContext> context, int32_t code,
                          std::vector<NotifyResult> results, int32_t count) {
  // Copied first, because the task takes the context with it and the log line for a failed push
  // still needs the key.
  const std::string key = context->key;
  auto task = [context = std::move(context), code, results = std::move(results), count] {
    if (code == 0) {
      std::ostringstream acks;
      acks << "[";
      for (const NotifyResult& r : results) acks << "[cookie:" << r.client_cookie << ",result:" << r.result << "]";
      acks << "]";
      ORVO_LOG(indexclient_logger, info) << "handle watch key callback success"
                                         << ", key=" << context->key << ", val len = " << context->value.size()
                                         << ", type=" << context->type << ", acks size=" << results.size()
                                         << ", acks=" << acks.str();
      context->callback(context->arg, 0, results, count);
    } else {
      ORVO_LOG(indexclient_logger, error) << "handle notify key callback error"
                                          << ", key=" << context->key << ", val len = " << context->value.size()
                                          << ", type=" << context->type << ", err_code: " << code;
      // On an error the count is 0 even though results may hold answers collected so far: if the
      // last poll brought two answers and the wait then ran out, the callback gets a list of size
      // 2 with count 0.
      context->callback(context->arg, code, results, 0);
    }
  };
  PushUntilQueued(stub.tasks(), std::move(task), [&key] {
    ORVO_LOG_LIMIT(indexclient_logger, warning, 10, 1) << "push task error in HandleNotifyCallback," << ", key:" << key;
  });
}

}  // namespace

// Blocks the calling thread until the outcome is known: it sends the notification, then polls for
// the watchers' answers by seq. A success return means that one callback has been queued, which
// may still carry an error code. An error return means the callback will not run, so whatever
// context points to is still the caller's to clean up.
Error OrvoWatch::NotifyKeyWatcher(const std::string& key, const void* data, int length, WatchEvent::EventType type,
                                  NotifyCallback callback, void* context) {
  // Null data with length 0 is a valid empty value. A negative length would otherwise pass as an
  // empty value too, because the copy below only looks at length > 0.
  if (length < 0 || (data == nullptr && length > 0)) {
    ORVO_LOG(indexclient_logger, error) << "NotifyKeyWatcher invalid value, key=" << key << ", len=" << length;
    return Error(error::KV_ERR_RECEIVED_INVALID_PARAMETERS);
  }
  auto notify = std::make_shared<NotifyKeyCallbackContext>(
      NotifyKeyCallbackContext{callback, context, key,
                               length > 0 ? std::string(static_cast<const char*>(data), length) : std::string(), type});
  // A type other than kPut goes out as a delete, while the callback's context keeps the type the
  // caller gave.
  const auto event_type = type == WatchEvent::kPut ? orvorpcpb::EVENT_PUT : orvorpcpb::EVENT_DELETE;
  const int32_t first_pause = static_cast<int32_t>(stub_->waits().backoff_first.count());

  orvorpcpb::NotifyKeyResponse response;
  common::Error err;
  int32_t pause_ms = 0;
  // For example, a stale slot view on attempt 0 and success on attempt 1 make two sends and one
  // pause. Three retryable failures make three sends and three pauses, and err keeps the last
  // failure.
  for (int attempt = 0; attempt < kNotifyAttempts; ++attempt) {
    // Each attempt is routed by the view of its own time.
    orvorpcpb::NotifyKeyRequest request;
    request.set_key(key);
    request.set_value(notify->value);
    request.set_shard_sn(stub_->SlotOfKey(key));
    request.set_type(event_type);
    request.set_view_version(stub_->view_version());
    // Drops what a failed attempt may have left, so that seq and watcher_num can only come from
    // this one.
    response.Clear();
    err = NotifyKeyWatcherInternal(*stub_, request.shard_sn(), key, request, &response);
    if (!WorthRetrying(err.Code())) break;
    ORVO_LOG(indexclient_logger, warning)
        << "NotifyKeyWatcher failed because the slot view not match, or connect current indexserer failed, key="
        << key << ", err: " << err << ", will retry, retry count:" << attempt;
    // Done before the pause, so that SlotOfKey and view_version of the next attempt can already
    // see a refreshed view.
    stub_->HandleIOError(err.Code());
    Backoff(&pause_ms, first_pause);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  if (err.Code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "NotifyKeyWatcher failed, key=" << key
                                        << ",value len =" << notify->value.size() << ",type=" << type
                                        << ". err: " << err;
    return Error(err.Code(), err.Message());
  }
  const uint64_t seq = response.seq();
  ORVO_LOG(indexclient_logger, info) << "NotifyKeyWatcher success, key=" << key
                                     << ",value len =" << notify->value.size() << ",type=" << type
                                     << ", seq = " << seq;
  ORVO_LOG(indexclient_logger, debug) << "NotifyKeyWatcher value of key=" << key << ": "
                                      << EscapedPrefix(notify->value);
  // Nobody watches the key, so there is nothing to poll for. The caller still gets its callback,
  // with code 0 and an empty list.
  if (response.watcher_num() == 0) {
    ORVO_LOG(indexclient_logger, info) << "NotifyKeyWatcher watch num equal 0, key: " << key
                                       << ", val len: " << notify->value.size() << ", type: " << event_type
                                       << ", seq: " << seq;
    HandleNotifyCallback(*stub_, std::move(notify), 0, {}, 0);
    return {};
  }

  auto status = orvorpcpb::PROCESSING;
  std::vector<NotifyResult> results;
  // A status other than PROCESSING queues the callback and a final error is returned at once. A
  // retryable error and PROCESSING both sleep and poll again, and both use up the same 401 polls.
  for (int poll = 1;; ++poll) {
    // GetNotifyKeyWatcherResult appends, so without this an answer seen in two polls would be
    // reported twice.
    results.clear();
    // The slot is looked up again for each poll, since the view may have changed after an error in
    // the one before.
    err = GetNotifyKeyWatcherResult(*stub_, stub_->SlotOfKey(key), key, seq, &status, &results);
    if (err.Code() != 0) {
      stub_->HandleIOError(err.Code());
      if (!WorthRetrying(err.Code())) {
        ORVO_LOG(indexclient_logger, error) << "call GetNotifyKeyWatcher result request, key: " << key
                                            << ", seq: " << seq << "err: " << err;
        return Error(err.Code(), err.Message());
      }
      std::this_thread::sleep_for(stub_->waits().notify_poll_pause);
      ORVO_LOG_LIMIT(indexclient_logger, error, 1, 1)
          << "GetNotifyKeyWatcher result need retry, key: " << key << ", seq: " << seq << "err: " << err;
    } else if (status != orvorpcpb::PROCESSING) {
      ORVO_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher end, result: finish, key: " << key
                                         << ", seq: " << seq << ",status: " << status
                                         << ",results.size: " << results.size();
      // Taken before the move: the order in which arguments are evaluated is unspecified, so
      // results.size() written inside the call could read the emptied vector.
      const auto count = static_cast<int32_t>(results.size());
      HandleNotifyCallback(*stub_, std::move(notify), 0, std::move(results), count);
      return {};
    } else {
      std::this_thread::sleep_for(stub_->waits().notify_poll_pause);
    }
    // Tested at the end, so the 401st poll is still made and slept after like the others. What
    // follows depends on that last poll alone; retryable errors of earlier ones are forgotten.
    if (poll == kResultPolls) break;
  }
  // The last poll failed, so the error goes into the return value and no callback is queued,
  // unlike the case below.
  if (err.Code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "call GetNotifyKeyWatcher result request, key: " << key
                                        << ", seq: " << seq << "err: " << err;
    return Error(err.Code(), err.Message());
  }
  ORVO_LOG(indexclient_logger, info) << "GetNotifyKeyWatcher end, result: process, key: " << key << ", seq: " << seq
                                     << ",status: " << status << ",results.size: " << results.size();
  // The last poll still said PROCESSING. The notification itself went out, so the method returns
  // success and the shortfall reaches the caller only as the callback's code.
  HandleNotifyCallback(*stub_, std::move(notify), -error::KC_ERR_NOTIFY_ACK_NUM_LESS_TOTAL_WATCHERS,
                       std::move(results), 0);
  return {};
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
