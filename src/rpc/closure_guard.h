#pragma once

#include <google/protobuf/service.h>

namespace dovex::orvo::rpc {

// Runs the held closure when the guard goes out of scope, also when the scope
// is left by an exception; so a handler answers its call on every way out
// unless it release()s the closure to finish the call elsewhere.
class ClosureGuard {
 public:
  ClosureGuard() = default;
  explicit ClosureGuard(google::protobuf::Closure* done) : done_(done) {}
  ~ClosureGuard() {
    if (done_ != nullptr) done_->Run();
  }
  ClosureGuard(const ClosureGuard&) = delete;
  ClosureGuard& operator=(const ClosureGuard&) = delete;

  // Gives the closure back without running it.
  google::protobuf::Closure* release() {
    google::protobuf::Closure* done = done_;
    done_ = nullptr;
    return done;
  }
  // Runs the held closure (if any) and holds `done` instead.
  void reset(google::protobuf::Closure* done) {
    if (done_ != nullptr && done_ != done) done_->Run();
    done_ = done;
  }
  bool empty() const { return done_ == nullptr; }

 private:
  google::protobuf::Closure* done_ = nullptr;
};

}  // namespace dovex::orvo::rpc
