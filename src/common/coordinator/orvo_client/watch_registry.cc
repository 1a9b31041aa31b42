/*
 * Registers key watches with the index server over streams, hands the events to the users'
 * callbacks and registers a watch again when its stream closes. The first registration is
 * synchronous; after it, stream events and closes become tasks in the stub's queue, and a close
 * starts a retry series that runs from RetryWatch through an asynchronous call and its completion.
 * The table entry of a key and cookie, owned by the watch's context, decides whether a watch still
 * exists: a step that no longer finds it there stops. Queued tasks hold the registry weakly and
 * the context strongly, so they can outlast the registry.
 */
#include "common/coordinator/orvo_client/watch_registry.h"

#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/coordinator/orvo_client/value_text.h"
#include "common/coordinator/orvo_client/brpc_utils.h"
#include "common/coordinator/orvo_client/watch_stream_receiver.h"
#include "common/error_code.h"
#include "orvo_log.h"
#include "rpc/callback.h"
#include "rpc/controller.h"
#include "service_rpc.pb.h"

namespace dovex::orvo::common::coordinator::orvoclient {

namespace {

using Clock = WatchKeyCallbackContext::Clock;

// How long the teardown of a client waits for its streams to close.
constexpr std::chrono::milliseconds kCloseWait{5000};

// The caller passes the slot it picked the channel by, so the shard named in the request and the
// server it goes to cannot disagree.
orvorpcpb::WatchKeyRequest WatchRequest(const OrvoServiceStub& stub, const WatchKeyCallbackContext& context,
                                        int32_t slot, bool retry) {
  orvorpcpb::WatchKeyRequest request;
  request.set_key(context.key);
  request.set_client_cookie(context.cookie);
  request.set_shard_sn(slot);
  request.set_view_version(stub.view_version());
  request.set_retry_flag(retry);
  return request;
}

}  // namespace

// The object must be held by a shared_ptr before a watch is registered: the receivers are made
// with shared_from_this, which throws when there is no such owner.
WatchRegistry::WatchRegistry(std::shared_ptr<OrvoServiceStub> stub) : stub_(std::move(stub)) {}

// Makes the first registration and blocks until it is decided. Success means that the entry was
// taken, the server accepted the watch, the first heartbeat was written and the entry is still
// held at the end. Failures are returned to the caller and not retried here.
common::Error WatchRegistry::WatchKeyInternal(const std::shared_ptr<WatchKeyCallbackContext>& context) {
  const std::string& key = context->key;
  const std::string& cookie = context->cookie;
  const int32_t slot = stub_->SlotOfKey(key);
  std::shared_ptr<rpc::Channel> channel = stub_->GetStreamChannelBySlot(slot);
  if (!channel) {
    stub_->HandleIOError(error::IDX_ERR_SHARD_NOT_FOUND);
    ORVO_LOG(indexclient_logger, info) << " can't find io_channel for shard " << slot;
    return common::Error(error::IDX_ERR_SHARD_NOT_FOUND, "can't find server for shard");
  }
  // The entry is taken before anything is sent, so two registrations of one
  // key and cookie cannot both go ahead; every failure below gives it back
  // (unless a cancel took it already).
  const std::string entry = WatchTable::EntryKey(key, cookie);
  // The context's address marks whose entry it is. If the watch is cancelled and the same key and
  // cookie are registered again with another context, a late failure here does not match the new
  // owner and leaves the newer entry alone.
  const WatchTable::Owner owner = context.get();
  if (auto existing = table_.InsertIfAbsent(entry, owner)) {
    ORVO_LOG(indexclient_logger, error) << "the key has been watched, key=" << key << ", stream_id=" << *existing;
    return common::Error(error::KC_ERR_KEY_DUPLICATED_WATCH);
  }
  const orvorpcpb::WatchKeyRequest request = WatchRequest(*stub_, *context, slot, /*retry=*/false);
  rpc::Controller cntl;
  auto* receiver = new WatchStreamReceiver(shared_from_this(), context);
  rpc::StreamId stream_id = 0;
  if (BrpcStreamCreate(&stream_id, cntl, receiver, stub_->waits().stream_idle) != 0) {
    // No stream was made, so nothing else owns the receiver and it has to be deleted here. Once
    // creation has succeeded it must not be deleted by hand.
    table_.EraseOwned(entry, owner);
    delete receiver;
    ORVO_LOG(indexclient_logger, error) << "watch key failed to create stream";
    return common::Error(error::KC_ERR_STREAM_CREATE_FAIL, "watch key failed to create stream");
  }
  // Noted before the entry is looked at again, so that CloseAll can find the stream even if the
  // watch turns out to be cancelled.
  StreamOpened(stream_id);
  // From here the stream owns the receiver, which may go at any time. Its id
  // is recorded before the call, so that its close, whenever it comes, finds
  // it and (once the watch is registered) asks for a new stream.
  if (!table_.SetStream(entry, owner, stream_id)) return CancelledWhileRegistering(*context, stream_id);
  orvorpcpb::WatchKeyResponse response;
  orvorpcpb::WatchService_Stub(channel.get()).WatchKey(&cntl, &request, &response, nullptr);
  if (cntl.Failed()) {
    ORVO_LOG(indexclient_logger, error) << "watch key cntl error. key=" << key << ", cookie=" << cookie
                                        << " stream_id=" << stream_id << " remote=" << cntl.remote_side()
                                        << " local=" << cntl.local_side() << ", code=" << cntl.ErrorCode()
                                        << ", msg:" << cntl.ErrorText();
    stub_->HandleIOError(error::KC_ERR_BRPC_CNTL_FAIL);
    // The entry goes before the stream: a retry queued by the close then finds no entry in
    // RetryWatch and stops. The other way round, a watch whose failure is being returned could
    // start registering again.
    table_.EraseOwned(entry, owner);
    rpc::StreamClose(stream_id);
    return common::Error(error::KC_ERR_BRPC_CNTL_FAIL, CallFailureText(cntl).c_str());
  }
  const auto& err = response.header().err();
  if (err.code() != 0) {
    table_.EraseOwned(entry, owner);
    rpc::StreamClose(stream_id);
    ORVO_LOG(indexclient_logger, error) << "watch key response failed. key=" << key << ", cookie=" << cookie
                                        << " remote=" << cntl.remote_side() << " local=" << cntl.local_side()
                                        << ", err=" << err.code();
    return common::Error(err.code(), err.msg().c_str());
  }
  ORVO_LOG(indexclient_logger, info) << "watch key success.key=" << key << ", cookie=" << cookie
                                     << " stream_id=" << stream_id << " remote=" << cntl.remote_side()
                                     << " local=" << cntl.local_side() << ", latency=" << cntl.latency_us() << "us";
  // The server has accepted the watch by now, but a stream that cannot be written to is of no use
  // for acks, so the registration is undone as a failure, entry first.
  if (const int32_t rc = BrpcStreamWrite(stream_id, HeartbeatMessage(), stub_->waits().stream_write_wait)) {
    ORVO_LOG(indexclient_logger, error) << "watch key write stream" << stream_id << " remote=" << cntl.remote_side()
                                        << " local=" << cntl.local_side() << " failed, err code:" << rc;
    table_.EraseOwned(entry, owner);
    rpc::StreamClose(stream_id);
    return common::Error(rc, "watch key failed: write stream error");
  }
  // A cancel that came while the call was out wins over the registration.
  // A close that came meanwhile has marked the entry and queued a retry.
  if (!table_.Owns(entry, owner)) return CancelledWhileRegistering(*context, stream_id);
  return {};
}

// Leaves the table alone, because the entry is already gone or belongs to another context; only
// the stream is left to close. It serves both a cancel noticed before the call is sent and one
// noticed after it.
common::Error WatchRegistry::CancelledWhileRegistering(const WatchKeyCallbackContext& context,
                                                       uint64_t stream_id) {
  ORVO_LOG(indexclient_logger, info) << "watch cancelled while registered, key=" << context.key
                                     << ", cookie=" << context.cookie << ", stream_id=" << stream_id;
  rpc::StreamClose(stream_id);
  return common::Error(error::KC_ERR_WATCH_KEY_CLOSED, "watch key cancelled while registering");
}

// Carries out one step of a retry series without waiting for the answer. While there is no open
// stream, a failure must queue the next step itself; after that the close of the stream does it,
// and queueing here as well would double the series.
void WatchRegistry::WatchKeyInternalAsync(const std::shared_ptr<WatchKeyCallbackContext>& context) {
  const int32_t slot = stub_->SlotOfKey(context->key);
  std::shared_ptr<rpc::Channel> channel = stub_->GetStreamChannelBySlot(slot);
  // Read under the lock since RetryWatch writes it. It is passed on with a requeued step, so that
  // giving up later reports the code the step was started with.
  const int32_t status = [&] {
    std::lock_guard<std::mutex> lock(context->mutex);
    return context->status;
  }();
  if (!channel) {
    stub_->HandleIOError(error::IDX_ERR_SHARD_NOT_FOUND);
    ORVO_LOG(indexclient_logger, info) << " can't find io_channel for slot " << slot << ". will retry watch again";
    QueueRetry(context, status);
    return;
  }
  // The call outlives this method, so its request, response and controller live together on the
  // heap. The completion callback receives the unique_ptr and frees them when it ends.
  struct Call {
    orvorpcpb::WatchKeyRequest request;
    orvorpcpb::WatchKeyResponse response;
    rpc::Controller cntl;
  };
  auto call = std::make_unique<Call>();
  call->request = WatchRequest(*stub_, *context, slot, /*retry=*/true);
  // Bounds the call, so that a server that never answers shows up as a failed controller and the
  // series can go on.
  call->cntl.set_timeout_ms(stub_->waits().reregister_timeout.count());
  auto* receiver = new WatchStreamReceiver(shared_from_this(), context);
  rpc::StreamId stream_id = 0;
  if (BrpcStreamCreate(&stream_id, call->cntl, receiver, stub_->waits().stream_idle) != 0) {
    delete receiver;
    ORVO_LOG(indexclient_logger, error) << "watch key failed to create stream, retry watch failed, will retry again.";
    QueueRetry(context, status);
    return;
  }
  StreamOpened(stream_id);
  // Recorded before the call, as for the first registration.
  if (!table_.SetStream(WatchTable::EntryKey(context->key, context->cookie), context.get(), stream_id)) {
    ORVO_LOG(indexclient_logger, info) << "client has cancelled watch  OR  never watched, key=" << context->key
                                       << " ,cookie=" << context->cookie;
    // Ends the series: a retry queued by this close is dropped in RetryWatch, as the entry is no
    // longer this context's.
    rpc::StreamClose(stream_id);
    return;
  }
  // Entered before the call is sent, because the completion may run at once and its Leave must not
  // come first. The returns above have sent nothing and so leave the count alone.
  in_flight_->Enter();
  // Fetched before call is moved: inside one call expression the move could be evaluated first and
  // leave call null.
  Call* raw = call.get();
  orvorpcpb::WatchService_Stub(channel.get())
      .WatchKey(&raw->cntl, &raw->request, &raw->response,
                rpc::NewCallback(
                    [weak = weak_from_this(), in_flight = in_flight_, context, stream_id](std::unique_ptr<Call> ended) {
                      if (auto self = weak.lock()) {
                        self->HandleWatchKeyInternalAsync(context, stream_id, ended->cntl, ended->response);
                      } else {
                        rpc::StreamClose(stream_id);
                      }
                      // Comes last, when self has already been released, so a wait in CloseAll
                      // does not end while this callback still uses the registry. The lambda has
                      // its own in_flight, which stays valid if the registry is gone.
                      in_flight->Leave();
                    },
                    std::move(call)));
}

// Ends an asynchronous registration. It returns nothing to a caller: success clears the retry
// counters, and failure shows only in the closed stream.
void WatchRegistry::HandleWatchKeyInternalAsync(const std::shared_ptr<WatchKeyCallbackContext>& context,
                                                uint64_t stream_id, const rpc::Controller& cntl,
                                                const orvorpcpb::WatchKeyResponse& response) {
  const std::string& key = context->key;
  const std::string& cookie = context->cookie;
  // Every failure closes the new stream; its close then queues the next step
  // of the retry series.
  if (cntl.Failed()) {
    ORVO_LOG(indexclient_logger, error) << "watch key cntl error. key=" << key << ", cookie=" << cookie
                                        << " remote=" << cntl.remote_side() << " local=" << cntl.local_side()
                                        << ", code=" << cntl.ErrorCode() << ", msg:" << cntl.ErrorText();
    stub_->HandleIOError(error::KC_ERR_BRPC_CNTL_FAIL);
    rpc::StreamClose(stream_id);
    return;
  }
  // A refusal is no registration.
  const auto& err = response.header().err();
  if (err.code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "retry watch key refused. key=" << key << ", cookie=" << cookie
                                        << " remote=" << cntl.remote_side() << " local=" << cntl.local_side()
                                        << ", err=" << err.code() << ", msg:" << err.msg();
    stub_->HandleIOError(err.code());
    rpc::StreamClose(stream_id);
    return;
  }
  ORVO_LOG(indexclient_logger, info) << "watch key success.key=" << key << ", cookie=" << cookie
                                     << " remote=" << cntl.remote_side() << " local=" << cntl.local_side()
                                     << ", latency=" << cntl.latency_us() << "us";
  if (const int32_t rc = BrpcStreamWrite(stream_id, HeartbeatMessage(), stub_->waits().stream_write_wait)) {
    ORVO_LOG(indexclient_logger, error) << "watch key write stream " << stream_id << " remote=" << cntl.remote_side()
                                        << " local=" << cntl.local_side() << " failed, err code:" << rc;
    rpc::StreamClose(stream_id);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(context->mutex);
    ORVO_LOG(indexclient_logger, info) << "retry watch key, retry watch success."
                                       << ", key:=" << key << ",cookie=" << cookie
                                       << ", retry_num=" << context->retry_num
                                       << ", retry_num_run=" << context->retry_num_run;
    // A retry_num of 0 marks the end of the series. The next close then starts a new one with a
    // fresh first_retry_time, so the time spent on this one does not count towards giving up.
    context->retry_num = 0;
    context->retry_num_run = 0;
  }
  // The stream's id is in the entry since it was made (or, when it closed
  // meanwhile, its close has been recorded and a retry queued). A cancel that
  // came meanwhile wins: the new stream goes too.
  if (!table_.Owns(WatchTable::EntryKey(key, cookie), context.get())) {
    ORVO_LOG(indexclient_logger, info) << "watch cancelled while registered again, key=" << key
                                       << ", cookie=" << cookie;
    rpc::StreamClose(stream_id);
  }
}

// Runs one step of the series: it stops if the watch is cancelled, gives up after watch_give_up,
// goes back to the queue if the last start was too recent, or starts a registration. With a gap of
// 500 ms, steps at 0 and 700 ms start one, while a step at 200 ms is only requeued.
void WatchRegistry::RetryWatch(const std::shared_ptr<WatchKeyCallbackContext>& context, int32_t code) {
  const std::string& key = context->key;
  const std::string& cookie = context->cookie;
  const std::string entry = WatchTable::EntryKey(key, cookie);
  if (!table_.Owns(entry, context.get())) {
    ORVO_LOG(indexclient_logger, info) << "client has cancelled watch  OR  never watched, key=" << key
                                       << " ,cookie=" << cookie;
    return;
  }
  const Clock::time_point now = Clock::now();
  std::unique_lock<std::mutex> lock(context->mutex);
  if (context->retry_num == 0) {
    // The first step of a series skips the checks below and starts at once, however recent the
    // last start of an earlier series was.
    context->first_retry_time = now;
  } else if (now - context->first_retry_time > stub_->waits().watch_give_up) {
    ORVO_LOG(indexclient_logger, info) << "retry watch key retry time over 25s, return result."
                                       << ", key:=" << key << ",cookie=" << cookie
                                       << ", retry_num=" << context->retry_num
                                       << ", retry_num_run=" << context->retry_num_run << ", status=" << code;
    lock.unlock();
    // Erased before the callback, so that the callback can register the same key and cookie again
    // without being refused as a duplicate. The lock is already released, so user code does not
    // run under it.
    table_.EraseOwned(entry, context.get());
    int32_t callback_code = 0;
    context->callback(context->arg, code, key, cookie, WatchEvent(), &callback_code);
    return;
  } else if (now - context->last_retry_time < stub_->waits().watch_retry_gap) {
    // Counted, but last_retry_time stays as it is: the gap runs from the last start. If deferred
    // steps moved it, quick requeueing could put off the next start again and again.
    ++context->retry_num;
    ORVO_LOG_LIMIT(indexclient_logger, warning, 1, 10)
        << "retry watch key last retry time less than 500ms,not retry."
        << ", key:=" << key << ",cookie=" << cookie << ", retry_num=" << context->retry_num
        << ", retry_num_run=" << context->retry_num_run;
    // Must be released first: QueueRetryMakingRoom may run other tasks on this thread, and one for
    // the same context would lock this mutex again.
    lock.unlock();
    QueueRetryMakingRoom(context, code);
    return;
  }
  context->last_retry_time = now;
  ++context->retry_num_run;
  ++context->retry_num;
  context->status = code;
  // WatchKeyInternalAsync locks the same mutex to read status, so holding it here would deadlock.
  lock.unlock();
  WatchKeyInternalAsync(context);
}

// A task that runs after the registry is gone does nothing, while the shared context keeps the
// callback's data valid until then.
std::function<void()> WatchRegistry::RetryTask(std::shared_ptr<WatchKeyCallbackContext> context, int32_t code) {
  return [weak = weak_from_this(), context = std::move(context), code] {
    if (auto self = weak.lock()) self->RetryWatch(context, code);
  };
}

void WatchRegistry::QueueRetry(std::shared_ptr<WatchKeyCallbackContext> context, int32_t code) {
  const std::string key = context->key, cookie = context->cookie;
  PushUntilQueued(stub_->tasks(), RetryTask(std::move(context), code), [&] {
    ORVO_LOG_LIMIT(indexclient_logger, warning, 10, 1)
        << "push retry task error, tasks queue full. " << " key:" << key << ",cookie:" << cookie;
  });
}

// Used by RetryWatch and DeliverEvent, which themselves run as queued tasks. If the queue is full,
// waiting on the thread that empties it could go on forever, so Completion is called to run queued
// tasks in between. Other callbacks can therefore run inside this call, and no lock may be held
// around it.
void WatchRegistry::QueueRetryMakingRoom(std::shared_ptr<WatchKeyCallbackContext> context, int32_t code) {
  const std::string key = context->key, cookie = context->cookie;
  PushUntilQueued(stub_->tasks(), RetryTask(std::move(context), code), [&] {
    const int ran = stub_->Completion(10);
    ORVO_LOG_LIMIT(indexclient_logger, warning, 10, 1)
        << "push retry task error, completion num: " << ran << ", key:" << key << ",cookie:" << cookie;
  });
}

// Moves an event from the stream to the task queue, so the user's callback runs inside Completion.
// The stream id travels along because the ack has to go back on the stream that brought the event.
void WatchRegistry::HandleWatchKeyCallbackNew(uint64_t stream_id, std::shared_ptr<WatchKeyCallbackContext> context,
                                              int32_t code, WatchEvent event, uint64_t seq) {
  const std::string key = context->key, cookie = context->cookie;
  PushUntilQueued(
      stub_->tasks(),
      [weak = weak_from_this(), stream_id, context = std::move(context), code, event = std::move(event), seq] {
        if (auto self = weak.lock()) self->DeliverEvent(stream_id, context, code, event, seq);
      },
      [&] {
        ORVO_LOG_LIMIT(indexclient_logger, warning, 10, 1)
            << "push watchkey_cbnew_task error" << ", key:" << key << ",cookie:" << cookie;
      });
}

void WatchRegistry::DeliverEvent(uint64_t stream_id, const std::shared_ptr<WatchKeyCallbackContext>& context,
                                 int32_t code, const WatchEvent& event, uint64_t seq) {
  if (code != 0) {
    ORVO_LOG(indexclient_logger, error) << "handle watch key callback error"
                                        << ", key:" << context->key << ",cookie:" << context->cookie
                                        << ", err: " << code;
    // A closed stream is not reported to the user: the retry series takes over, and the callback
    // hears of the loss only if RetryWatch gives up. Other error codes go on to the callback
    // below.
    if (code == -error::KC_ERR_WATCH_KEY_CLOSED) {
      ORVO_LOG(indexclient_logger, info)
          << "watch key callback error, indexserver close watch stream. start retry watch."
          << ", key:" << context->key << ",cookie:" << context->cookie << ", err: " << code;
      QueueRetryMakingRoom(context, code);
      return;
    }
  } else {
    ORVO_LOG(indexclient_logger, info) << "handle watch key callback success"
                                       << ", key:" << context->key << ", cookie:" << context->cookie
                                       << ", event[type:" << event.type << ", key:" << event.key
                                       << ", value size:" << event.value.size()
                                       << ", prev_value size:" << event.prev_value.size() << "]";
    ORVO_LOG(indexclient_logger, debug) << "watch event of key " << event.key
                                        << ", value:" << EscapedPrefix(event.value)
                                        << ", prev_value:" << EscapedPrefix(event.prev_value);
  }
  // Stays 0 if the callback does not set it, and is then acknowledged as 0.
  int32_t callback_code = 0;
  context->callback(context->arg, code, context->key, context->cookie, event, &callback_code);
  ORVO_LOG(indexclient_logger, info) << "watch callback. stream id: " << stream_id << ". watch key=" << context->key
                                     << ", type=" << event.type << ", seq=" << seq << ", key=" << event.key
                                     << ", callback_code=" << callback_code;
  // SendNewValueAck: the watch's own key and cookie, the event's seq and the
  // code the callback set.
  const int32_t rc = BrpcStreamWrite(stream_id, AckMessage(context->key, context->cookie, seq, callback_code),
                                      stub_->waits().stream_write_wait);
  if (rc == 0) {
    ORVO_LOG(indexclient_logger, info) << "write stream message success. id: " << stream_id
                                       << ", key=" << context->key << ", seq=" << seq
                                       << ", cookie_=" << context->cookie << ", callback_code=" << callback_code;
  } else {
    // A lost ack is only logged; the callback has already run and is not repeated here.
    ORVO_LOG(indexclient_logger, error) << "write stream message error. id: " << stream_id
                                        << ", key=" << context->key << ", seq=" << seq
                                        << ", cookie_=" << context->cookie << ", callback_code=" << callback_code
                                        << ", ret=" << rc;
  }
}

// Empties the table first, so that retries queued by the closes below find no entry and
// registrations under way see themselves as cancelled.
void WatchRegistry::CloseAll() {
  table_.TakeAll();
  std::set<uint64_t> streams;
  {
    // Works on a copy, since StreamClosed takes the same mutex and changes the set: a close
    // reported during the loop neither blocks nor disturbs the iteration.
    std::lock_guard<std::mutex> lock(streams_mutex_);
    streams = streams_;
  }
  for (uint64_t stream_id : streams) rpc::StreamClose(stream_id);
  // When the wait runs out, teardown goes on after the warning. Late completions then find the
  // registry gone and only close their stream.
  if (!in_flight_->WaitNone(kCloseWait)) {
    ORVO_LOG(indexclient_logger, warning) << "watch streams still closing after " << kCloseWait.count() << " ms";
  }
}

// The set also holds streams whose watch has no table entry any more, which is why CloseAll goes
// by it and not by the table.
void WatchRegistry::StreamOpened(uint64_t stream_id) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  streams_.insert(stream_id);
}

// Erasing an id that is not in the set does nothing, so a repeated report is harmless.
void WatchRegistry::StreamClosed(uint64_t stream_id) {
  std::lock_guard<std::mutex> lock(streams_mutex_);
  streams_.erase(stream_id);
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
