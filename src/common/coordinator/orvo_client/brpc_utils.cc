/*
 * Wraps the RPC layer's stream create, write and wait calls for watch streams and builds the
 * messages written to them. A write is tried at once; only a full window leads to one wait,
 * against an absolute wall-clock deadline, and to one second try. Each write failure becomes a
 * negated error code, and all but one of those exits also close the stream here, so a caller has
 * to know which one leaves it open.
 */
#include "common/coordinator/orvo_client/brpc_utils.h"

#include <errno.h>
#include <time.h>

#include "common/error_code.h"
#include "orvo_log.h"
#include "service_rpc.pb.h"

namespace dovex::orvo::common::coordinator::orvoclient {

namespace {

rpc::IOBuf Serialized(const google::protobuf::Message& message) { return rpc::IOBuf(message.SerializeAsString()); }

// StreamWait is given a point in time, not a length, so the wait is added to the current wall
// clock. The sum is split again to keep tv_nsec below one second: with 900000000 ns on the clock
// and a wait of 250 ms, ns is 1150000000, which adds 1 to tv_sec and leaves 150000000.
timespec RealtimeAfter(std::chrono::milliseconds wait) {
  timespec due;
  clock_gettime(CLOCK_REALTIME, &due);
  const int64_t ns = due.tv_nsec + std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
  due.tv_sec += static_cast<time_t>(ns / 1000000000);
  due.tv_nsec = static_cast<long>(ns % 1000000000);
  return due;
}

}  // namespace

int32_t BrpcStreamCreate(rpc::StreamId* stream_id, rpc::Controller& cntl, rpc::StreamInputHandler* handler,
                         std::chrono::milliseconds idle) {
  rpc::StreamOptions options;
  options.min_buf_size = 1048576;
  options.max_buf_size = 2097152;
  options.idle_timeout_ms = static_cast<long>(idle.count());
  options.messages_in_batch = 128;
  options.handler = handler;
  return rpc::StreamCreate(stream_id, cntl, &options);
}

int32_t BrpcStreamWrite(rpc::StreamId stream_id, const rpc::IOBuf& data, std::chrono::milliseconds wait) {
  int rc = rpc::StreamWrite(stream_id, data);
  if (rc == 0) return 0;
  // EAGAIN alone means a full window that is worth waiting for; any other code ends the stream.
  if (rc != EAGAIN) {
    ORVO_LOG(indexclient_logger, error) << "watch key write timeout_idle stream=" << stream_id
                                        << " failed, stream_Id is invalied or stream has been closed";
    rpc::StreamClose(stream_id);
    return -error::KV_ERR_INVALID_BRPC_STREAM_ID;
  }
  ORVO_LOG(indexclient_logger, warning) << "Stream=" << stream_id
                                        << " has to wait until this stream is available or error happened";
  const timespec due = RealtimeAfter(wait);
  const int waited = rpc::StreamWait(stream_id, &due);
  if (waited == EINVAL) {
    ORVO_LOG(indexclient_logger, error) << "another side closed stream, ready to close stream=" << stream_id;
    rpc::StreamClose(stream_id);
    return -error::KC_ERR_WATCH_KEY_CLOSED;
  }
  if (waited == ETIMEDOUT) {
    ORVO_LOG(indexclient_logger, error) << "stream=" << stream_id << " waited too long, ready to close";
    rpc::StreamClose(stream_id);
    return -error::KC_ERR_KVCLIENT_TIMEOUT;
  }
  // Unlike the other failures this one leaves the stream open, and its id stays with the caller.
  if (waited != 0) {
    ORVO_LOG(indexclient_logger, error) << "unexpected error, code is:" << -error::KC_ERR_NOT_SUPPORTED_CLIENT_TYPE;
    return -error::KC_ERR_NOT_SUPPORTED_CLIENT_TYPE;
  }
  // The window had room a moment ago; another writer may have taken it.
  rc = rpc::StreamWrite(stream_id, data);
  // There is no second wait: a window that has filled up again counts as a time-out, so one call
  // waits for room only once.
  if (rc != 0) {
    ORVO_LOG(indexclient_logger, error) << "write failed again after wait, stream=" << stream_id << ", err=" << rc;
    rpc::StreamClose(stream_id);
    return rc == EAGAIN ? -error::KC_ERR_KVCLIENT_TIMEOUT : -error::KV_ERR_INVALID_BRPC_STREAM_ID;
  }
  ORVO_LOG(indexclient_logger, info) << "write operation finally success after wait, stream=" << stream_id;
  return 0;
}

std::string CallFailureText(const rpc::Controller& cntl) {
  return "code=" + std::to_string(cntl.ErrorCode()) + ", msg=" + cntl.ErrorText();
}

rpc::IOBuf HeartbeatMessage() {
  orvorpcpb::WatchKeyMessage message;
  message.set_type(orvorpcpb::MESSAGE_HEARTBEAT);
  return Serialized(message);
}

// The cookie and the result go into the nested ack record, while seq and key sit beside it in the
// outer message.
rpc::IOBuf AckMessage(const std::string& key, const std::string& cookie, uint64_t seq, int32_t result) {
  orvorpcpb::WatchKeyMessageAck ack;
  ack.set_type(orvorpcpb::MESSAGE_DATA);
  ack.set_seq(seq);
  ack.set_key(key);
  ack.mutable_ack()->set_client_cookie(cookie);
  ack.mutable_ack()->set_result(result);
  return Serialized(ack);
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
