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

  // Worker task: parses, dispatches, answers errors, or goes on with a
  // call whose parse waited for room. `arg` is a ServerCall.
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
  enum class ParseRoom { kRefused, kHeld, kWaits };
  // Whether the request of message_, parsed, stays within what its peer
  // may hold (else the call has failed with EREQUEST: kRefused); if so the
  // parsed size is held against the connection until the call finishes
  // (kHeld), or the call waits for room for it (kWaits), to go on in
  // ParseAndServe once it is held.
  ParseRoom HoldParsedRequest();
  // Its parse held after it waited: parses and serves the request, unless
  // the connection closed meanwhile.
  void ParseAndServe();
  // The service that serves the request, parsed; null when it fails to
  // parse (the call has failed).
  google::protobuf::Service* Parse();
  // Runs the handler of the parsed request, or with `service` null answers
  // the failure.
  void Serve(google::protobuf::Service* service);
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
  google::protobuf::Service* service_ = nullptr;  // its method's
  const char* message_ = nullptr;                 // the request's bytes, in frame_
  size_t message_size_ = 0;
  // Set before it waits for room for its parse, so that the worker it is
  // handed to next goes on from there (Process).
  int64_t waiting_parse_bytes_ = 0;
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
