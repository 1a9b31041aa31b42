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
    default:
      return WatchEvent::kNone;
  }
}

}  // namespace

WatchStreamReceiver::WatchStreamReceiver(const std::shared_ptr<WatchRegistry>& registry,
                                         std::shared_ptr<WatchKeyCallbackContext> context)
    : registry_(registry), in_flight_(registry->in_flight()), context_(std::move(context)) {
  in_flight_->Enter();
}

WatchStreamReceiver::~WatchStreamReceiver() { in_flight_->Leave(); }

int WatchStreamReceiver::on_received_messages(rpc::StreamId id, rpc::IOBuf* const messages[], size_t size) {
  auto registry = registry_.lock();
  for (size_t i = 0; registry && i < size; ++i) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      orvorpcpb::WatchKeyMessage message;
      if (!message.ParseFromArray(messages[i]->data(), static_cast<int>(messages[i]->size()))) {
        // A buffer that is not a message is dropped, not taken for an event.
        ORVO_LOG(indexclient_logger, error) << "stream id: " << id << " dropped a message that does not parse, size="
                                            << messages[i]->size() << ", key=" << context_->key;
      } else if (message.type() == orvorpcpb::MESSAGE_DATA) {
        ORVO_LOG(indexclient_logger, info) << "stream id: " << id << " received notify value, key=" << message.key();
        WatchEvent event;
        event.type = EventTypeOf(message.event_type());
        event.key = message.key();
        event.value = message.value();
        event.prev_value = message.pre_value();
        registry->QueueEvent(id, context_, std::move(event), message.seq());
      } else if (message.type() != orvorpcpb::MESSAGE_HEARTBEAT) {
        ORVO_LOG(indexclient_logger, error) << "unknown message type=" << message.type();
      }
    }
    heartbeat_credit_ = kHeartbeatCredit;
  }
  return 0;
}

void WatchStreamReceiver::on_idle_timeout(rpc::StreamId id) {
  auto registry = registry_.lock();
  if (!registry) return;  // the client is going; its teardown closes the stream
  if (heartbeat_credit_ > 0) {
    --heartbeat_credit_;
    if (const int32_t rc = BrpcStreamWrite(id, HeartbeatMessage(), registry->stub().waits().stream_write_wait)) {
      ORVO_LOG(indexclient_logger, error) << "hb message sent fail due to brpc error, stream=" << id << " , err=" << rc;
    }
    return;
  }
  ORVO_LOG(indexclient_logger, warning) << "miss heartbeat from key=" << context_->key
                                        << ", stream retry watch: " << id;
  rpc::StreamClose(id);
}

void WatchStreamReceiver::on_closed(rpc::StreamId id) {
  std::unique_ptr<WatchStreamReceiver> self(this);  // the last call: ends the receiver (and its count)
  ORVO_LOG(indexclient_logger, info) << "stream close: cookie=" << context_->cookie << "stream id: " << id
                                     << "callback_ctx_=" << context_.get();
  auto registry = registry_.lock();
  if (!registry) return;
  registry->StreamClosed(id);
  // Only the loss of the watch's current stream (or of the one being
  // registered) asks for a new one; a cancelled watch, or a stream that a
  // newer one replaced, ends here.
  if (!registry->table().MarkClosed(WatchTable::EntryKey(context_->key, context_->cookie), id)) return;
  ORVO_LOG(indexclient_logger, info) << "watch key callback error, indexserver close watch stream. start retry watch."
                                     << ", key:" << context_->key << ",cookie:" << context_->cookie
                                     << ", err: " << -error::KC_ERR_WATCH_KEY_CLOSED;
  registry->QueueRetry(context_, -error::KC_ERR_WATCH_KEY_CLOSED);
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
