#include "rpc/controller.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <string_view>

#include "text/utf8_prefix.h"
#include "rpc/errors.h"

namespace dovex::orvo::rpc {
namespace {

// The most bytes of an error text kept: an error text may quote a peer's.
constexpr size_t kMostErrorTextBytes = 1023;

}  // namespace

Controller::Controller() = default;
Controller::~Controller() = default;

void Controller::Reset() {
  error_code_ = 0;
  error_text_.clear();
  timeout_ms_ = kUnset;
  max_retry_ = kUnset;
  send_guard_ = nullptr;
  retried_count_ = 0;
  log_id_ = 0;
  remote_side_ = EndPoint();
  local_side_ = EndPoint();
  latency_us_ = 0;
  request_stream_ = kNoStream;
  remote_stream_id_ = -1;
  remote_stream_needs_feedback_ = false;
  stream_connection_.reset();
  accepted_stream_ = kNoStream;
  answers_with_frame_ = false;
  response_bytes_.clear();
}

bool Controller::AppendResponseBytes(std::shared_ptr<const std::string> bytes) {
  if (!answers_with_frame_) return false;
  if (bytes && !bytes->empty()) response_bytes_.push_back(std::move(bytes));
  return true;
}

void Controller::SetFailed(const std::string& reason) {
  if (error_code_ == 0) error_code_ = EINTERNAL;
  error_text_ = reason.empty() ? "failed" : reason;
}

void Controller::SetFailed(int code, const char* format, ...) {
  error_code_ = code == 0 ? EINTERNAL : code;
  // A byte past the most kept, so that the cut sees whether it splits a
  // character.
  char buf[kMostErrorTextBytes + 2];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof(buf) - 1);
  error_text_.assign(text::Utf8Prefix(std::string_view(buf, length), kMostErrorTextBytes));
  if (error_text_.empty()) error_text_ = "failed";
}

void Controller::NotifyOnCancel(google::protobuf::Closure* callback) {
  // Calls are never cancelled; the callback runs at once as the protobuf
  // contract asks for calls that cannot be cancelled any more.
  if (callback != nullptr) callback->Run();
}

}  // namespace dovex::orvo::rpc
