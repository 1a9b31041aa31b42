#pragma once

#include <google/protobuf/service.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc/endpoint.h"

namespace dovex::orvo::rpc {

namespace detail {
class ClientCall;
class Connection;
class ServerCall;
struct ControllerStreams;
}  // namespace detail

// The state of one call, on both sides.
//
// Client side: set the optional per-call settings before the call, read the
// outcome after it has completed (after a synchronous call returns, or inside
// / after the `done` of an asynchronous one). A controller serves one call at
// a time; Reset() makes it reusable.
//
// Server side: the handler reads the peer's addresses and log id, and may
// mark the call failed with SetFailed; the answer then carries the code and
// text and an empty message.
class Controller : public google::protobuf::RpcController {
 public:
  Controller();
  ~Controller() override;
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // google::protobuf::RpcController
  void Reset() override;
  bool Failed() const override { return error_code_ != 0; }
  std::string ErrorText() const override { return error_text_; }
  void StartCancel() override {}  // cancellation is not supported
  // Marks the call failed with EINTERNAL (unless a code was set before).
  void SetFailed(const std::string& reason) override;
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure* callback) override;

  // Marks the call failed with `code` (non-zero) and a printf-style text.
  void SetFailed(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
  // 0 when the call succeeded; an `Errno` value or a system errno otherwise.
  int ErrorCode() const { return error_code_; }

  // Total time-out of the call in milliseconds, -1 = none. Unset (the
  // default) means the channel's. Client side only.
  void set_timeout_ms(int64_t timeout_ms) { timeout_ms_ = timeout_ms; }
  int64_t timeout_ms() const { return timeout_ms_; }
  // Attempts after the first one on connection failures. Unset: the channel's.
  void set_max_retry(int max_retry) { max_retry_ = max_retry; }
  int max_retry() const { return max_retry_; }
  // Attempts made beyond the first one (client side, after the call).
  int retried_count() const { return retried_count_; }
  // Client side: asked before each attempt is issued (the first one and
  // every retry) and again when its request is about to leave the process,
  // on whichever thread does either. When it answers false the request does
  // not leave and the call fails with EREJECT. Empty (the default): every
  // attempt is sent. Taken when the call starts.
  void set_send_guard(std::function<bool()> guard) { send_guard_ = std::move(guard); }

  // Carried to the server with the request.
  void set_log_id(uint64_t log_id) { log_id_ = log_id; }
  uint64_t log_id() const { return log_id_; }

  // Addresses of the connection that carried the call (the server's and
  // ours on the client side; the client's and ours on the server side).
  const EndPoint& remote_side() const { return remote_side_; }
  const EndPoint& local_side() const { return local_side_; }

  // Client side: microseconds from the start of the call to its completion.
  int64_t latency_us() const { return latency_us_; }

  // Server side: `bytes` go out right after the serialised response, inside
  // its frame, as if they were its last fields (a message's encoding may be
  // cut anywhere between fields), without being copied: for large encoded
  // fields the handler shares with other answers. They must already be
  // field encodings of the response's type, must not change, and go out with
  // a successful answer only. False when this controller does not carry an
  // answer of the RPC layer (then the handler puts the bytes in the message).
  bool AppendResponseBytes(std::shared_ptr<const std::string> bytes);

  // Value of timeout_ms() and max_retry() when they were not set.
  static constexpr int kUnset = -0x7fffffff;

 private:
  friend class detail::ClientCall;
  friend class detail::ServerCall;
  friend struct detail::ControllerStreams;

  int error_code_ = 0;
  std::string error_text_;
  int64_t timeout_ms_ = kUnset;
  int max_retry_ = kUnset;
  std::function<bool()> send_guard_;
  int retried_count_ = 0;
  uint64_t log_id_ = 0;
  EndPoint remote_side_;
  EndPoint local_side_;
  int64_t latency_us_ = 0;

  // Streams (stream.h); the ids are StreamIds.
  static constexpr uint64_t kNoStream = static_cast<uint64_t>(-1);
  uint64_t request_stream_ = kNoStream;  // client: offered by the call
  // Server: the stream the caller offers, and the connection it came on.
  int64_t remote_stream_id_ = -1;
  bool remote_stream_needs_feedback_ = false;
  std::shared_ptr<detail::Connection> stream_connection_;
  uint64_t accepted_stream_ = kNoStream;  // server: accepted by the handler

  // Server: the answer is a frame of the RPC layer, and what follows its
  // serialised response.
  bool answers_with_frame_ = false;
  std::vector<std::shared_ptr<const std::string>> response_bytes_;
};

}  // namespace dovex::orvo::rpc
