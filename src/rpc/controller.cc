#include "rpc/controller.h"

#include <cstdarg>
#include <cstdio>

#include "rpc/errors.h"

namespace dovex::orvo::rpc {
namespace {

// How many of the `length` bytes of `text` (UTF-8 cut at `length`) to keep so
// that the last character is whole: an error text may quote a peer's, and a
// reader of UTF-8 refuses a character that lost its tail.
size_t WholeCharacters(const char* text, size_t length) {
  size_t lead = length;
  while (lead > 0 && (static_cast<unsigned char>(text[lead - 1]) & 0xC0) == 0x80) --lead;
  if (lead == 0) return length;  // no lead byte: not UTF-8, kept as it is
  const auto first = static_cast<unsigned char>(text[lead - 1]);
  const size_t bytes = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
  return length - (lead - 1) < bytes ? lead - 1 : length;
}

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
  char buf[1024];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  size_t length = n < 0 ? 0 : static_cast<size_t>(n);
  if (length >= sizeof(buf)) length = WholeCharacters(buf, sizeof(buf) - 1);
  error_text_.assign(buf, length);
  if (error_text_.empty()) error_text_ = "failed";
}

void Controller::NotifyOnCancel(google::protobuf::Closure* callback) {
  // Calls are never cancelled; the callback runs at once as the protobuf
  // contract asks for calls that cannot be cancelled any more.
  if (callback != nullptr) callback->Run();
}

}  // namespace dovex::orvo::rpc
