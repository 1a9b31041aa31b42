#pragma once

#include <memory>

namespace google::protobuf {
class Closure;
class Message;
class RpcController;
}  // namespace google::protobuf

namespace dovex::orvo::store {

// One RPC in flight, so that the RPC worker thread can hand the call to
// another thread and return at once. Shared by reference count between the
// RPC thread and the tasks that answer it; owns none of its pointers (the RPC
// library owns the messages and the closure until `done` has run).
//
// Whoever finishes the work fills *response and then completes the call,
// exactly once, by calling callback with a shared pointer to the context.
struct RpcContext {
  using Callback = void (*)(std::shared_ptr<RpcContext> ctx);

  RpcContext(const google::protobuf::Message* request_msg,
             google::protobuf::Message* response_msg,
             google::protobuf::Closure* done_closure, Callback complete,
             google::protobuf::RpcController* rpc_controller = nullptr)
      : request(request_msg), response(response_msg), done(done_closure),
        callback(complete), controller(rpc_controller) {}
  virtual ~RpcContext() = default;

  RpcContext(const RpcContext&) = delete;
  RpcContext& operator=(const RpcContext&) = delete;

  const google::protobuf::Message* request;  // read only
  google::protobuf::Message* response;       // filled by the worker
  google::protobuf::Closure* done;           // run once to send the response
  Callback callback;                         // how the worker completes the call
  // The call's controller, for an error answer (SetFailed before completing);
  // null for a context made without one.
  google::protobuf::RpcController* controller;
};

}  // namespace dovex::orvo::store
