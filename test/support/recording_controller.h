#pragma once

// The least RPC controller a generated method body needs, for calls made
// without the RPC layer: it records whether the body failed the call and why.
// It belongs to no RPC layer, so it knows no caller address either.

#include <google/protobuf/service.h>

#include <string>

namespace dovex::orvo::testing {

class RecordingController : public google::protobuf::RpcController {
 public:
  void Reset() override {
    failed_ = false;
    text_.clear();
  }
  bool Failed() const override { return failed_; }
  std::string ErrorText() const override { return text_; }
  void StartCancel() override {}
  void SetFailed(const std::string& reason) override {
    failed_ = true;
    text_ = reason;
  }
  bool IsCanceled() const override { return false; }
  void NotifyOnCancel(google::protobuf::Closure*) override {}

 private:
  bool failed_ = false;
  std::string text_;
};

}  // namespace dovex::orvo::testing
