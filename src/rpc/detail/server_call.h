#pragma once

#include <google/protobuf/message.h>
#include <google/protobuf/service.h>

#include <atomic>
#include <memory>

#include "rpc/controller.h"
#include "rpc/detail/frame_reader.h"

namespace dovex::orvo::rpc::detail {

class ServerConnection;
struct MethodEntry;

// One request being served, and the `done` closure handed to its handler.
// It answers exactly once: when the handler runs `done`, or at once when
// the request cannot reach a handler or the handler throws before `done`
// ran. It dies when both the dispatch and `done` are through with it.
class ServerCall : public google::protobuf::Closure {
 public:
  // `conn` counts it among its calls in flight, holding request_bytes(),
  // and `lane_calls` among those of the lane it was read on, before it is
  // processed; it ends them when it dies.
  ServerCall(std::shared_ptr<ServerConnection> conn, Frame frame, std::atomic<int>* lane_calls);
  ~ServerCall() override;

  // Worker task: parses, dispatches, answers errors. `arg` is a ServerCall.
  static void Process(void* arg);

  // `done`: sends the answer.
  void Run() override;

  // What it holds from its start: its request's bytes and its own state.
  int64_t request_bytes() const { return request_bytes_; }
  // What it holds now: its parsed request besides, and its request's bytes
  // no more once they went.
  int64_t held_bytes() const { return request_bytes_ + parsed_bytes_ - released_bytes_; }

 private:
  void Dispatch();
  // Whether the request, parsed, stays within what its peer may hold (else
  // the call has failed with EREQUEST); if so the parsed size is held
  // against the connection until the call finishes.
  bool HoldParsedRequest(const char* message, size_t size);
  // The request is parsed: its bytes go.
  void ReleaseFrame();
  void Answer();
  void AnswerThrow(const char* what);
  void Unref();

  std::shared_ptr<ServerConnection> conn_;
  Frame frame_;
  std::atomic<int>* const lane_calls_;
  Controller cntl_;
  int64_t correlation_id_ = 0;
  MethodEntry* method_ = nullptr;
  google::protobuf::Message* request_ = nullptr;
  google::protobuf::Message* response_ = nullptr;
  bool entered_ = false;  // counted by the server
  std::atomic<int> refs_{1};
  std::atomic<bool> answered_{false};
  // Its request's bytes and its own state: held against the connection
  // until it finishes.
  const int64_t request_bytes_;
  int64_t parsed_bytes_ = 0;    // the parsed request's, held as well
  int64_t released_bytes_ = 0;  // of request_bytes_, gone with the frame's block
};

}  // namespace dovex::orvo::rpc::detail
