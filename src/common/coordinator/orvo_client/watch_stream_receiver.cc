/*
 * Turns the callbacks of one RPC stream into work for the watch registry. Data messages and the
 * loss of the current stream both go through HandleWatchKeyCallbackNew, while idle periods spend a
 * heartbeat credit that incoming messages restore. Each callback locks the weak registry pointer
 * first and does no registry work once the client is gone. Every ending runs through on_closed,
 * which also destroys the receiver.
 */
#include "common/coordinator/orvo_client/watch_stream_receiver.h"

#include "common/coordinator/orvo_client/brpc_utils.h"
#include "common/coordinator/orvo_client/in_flight.h"
#include "common/coordinator/orvo_client/orvo_stub.h"
#include "common/coordinator/orvo_client/watch_registry.h"
#include "common/error_code.h"
#include "orvo_log.h"
#include "service_rpc.pb.h"

namespace dovex::orvo::common::coordinator::orvoclient {

namespace {

WatchEvent::EventType EventTypeOf(int type) {
  switch (type) {
    case orvorpcpb::EVENT_PUT:
      return WatchEvent::kPut;
    case orvorpcpb::EVENT_DELETE:
      return WatchEvent::kDelete;
    // An unknown event type is still delivered, as kNone.
    default:
      return WatchEvent::kNone;
  }
}

}  // namespace

// The registry must not be null. The counter is held strongly, so the destructor can still call
// Leave after the registry has gone.
WatchStreamReceiver::WatchStreamReceiver(const std::shared_ptr<WatchRegistry>& registry,
                                         std::shared_ptr<WatchKeyCallbackContext> context)
    : watch_(registry), in_flight_(registry->in_flight()), callback_ctx_(std::move(context)) {
  in_flight_->Enter();
}

WatchStreamReceiver::~WatchStreamReceiver() { in_flight_->Leave(); }

int WatchStreamReceiver::on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) {
  auto registry = watch_.lock();
  for (size_t i = 0; registry && i < size; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      orvorpcpb::WatchKeyMessage message;
      if (!message.ParseFromArray(messages[i]->data(), static_cast<int>(messages[i]->size()))) {
        // A buffer that is not a message is dropped, not taken for an event.
        ORVO_LOG(indexclient_logger, error) << "stream id: " << id << " dropped a message that does not parse, size="
                                            << messages[i]->size() << ", key=" << callback_ctx_->key;
      } else if (message.type() == orvorpcpb::MESSAGE_DATA) {
        ORVO_LOG(indexclient_logger, info) << "stream id: " << id << " received notify value, key=" << message.key();
        WatchEvent event;
        event.type = EventTypeOf(message.event_type());
        event.key = message.key();
        event.value = message.value();
        event.prev_value = message.pre_value();
        // This waits while the queue is full, with mutex_ held, so a slow consumer holds back the
        // rest of the batch.
        registry->HandleWatchKeyCallbackNew(id, callback_ctx_, 0, std::move(event), message.seq());
      } else if (message.type() != orvorpcpb::MESSAGE_HEARTBEAT) {
        ORVO_LOG(indexclient_logger, error) << "unknown message type=" << message.type();
      }
    }
    // Even a message that was dropped restores the full credit, since it shows that the peer still
    // sends.
    heartbeat_credit_ = kHeartbeatCredit;
  }
  return 0;
}

void WatchStreamReceiver::on_idle_timeout(rpc::StreamId id) {
  auto registry = watch_.lock();
  if (!registry) return;  // the client is going; its teardown closes the stream
  // With a credit of 2, the first two silent periods each send a heartbeat (2 to 1, 1 to 0) and
  // the third closes the stream. A failed write spends its credit too.
  if (heartbeat_credit_ > 0) {
    --heartbeat_credit_;
    if (const int32_t rc = BrpcStreamWrite(id, HeartbeatMessage(), registry->stub().waits().stream_write_wait)) {
      ORVO_LOG(indexclient_logger, error) << "hb message sent fail due to brpc error, stream=" << id << " , err=" << rc;
    }
    return;
  }
  ORVO_LOG(indexclient_logger, warning) << "miss heartbeat from key=" << callback_ctx_->key
                                        << ", stream retry watch: " << id;
  rpc::StreamClose(id);
}

void WatchStreamReceiver::on_closed(rpc::StreamId id) {
  // Declared before the registry pointer and so destroyed after it: the reference to the registry
  // is gone before Leave lets the teardown go on.
  std::unique_ptr<WatchStreamReceiver> self(this);  // the last call: ends the receiver (and its count)
  ORVO_LOG(indexclient_logger, info) << "stream close: cookie=" << callback_ctx_->cookie << "stream id: " << id
                                     << "callback_ctx_=" << callback_ctx_.get();
  auto registry = watch_.lock();
  if (!registry) return;
  registry->StreamClosed(id);
  // Only the loss of the watch's current stream asks for a new one; a
  // cancelled watch, a stream that a newer one replaced, or one of a
  // registration that failed ends here.
  const WatchKeyCallbackContext& watch = *callback_ctx_;
  // The test and the marking happen under one lock. If the entry already holds stream 9, the close
  // of stream 7 returns false and starts no retry.
  if (!registry->table().MarkClosed(WatchTable::EntryKey(watch.key, watch.cookie), &watch, id)) return;
  registry->HandleWatchKeyCallbackNew(id, callback_ctx_, -error::KC_ERR_WATCH_KEY_CLOSED, WatchEvent(), 0);
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
