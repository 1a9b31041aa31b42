// The outcome of a coordination operation: a code (0 for success) and an
// optional message shared by every copy.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace dovex::orvo::common::coordinator {

// Codes: 0 success; -1 a failure known only by its text; a gRPC status code
// with gRPC's message for a failed etcd call; product codes of the error-code
// table. An error built from a code alone has an empty message.
class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: success
  explicit Error(int code) : code_(code) {}
  // A null or empty msg gives success; any other text code -1.
  explicit Error(const char* msg);
  Error(int code, const char* msg);
  Error(int code, const std::string& msg) : Error(code, msg.c_str()) {}

  Error(const Error& other);
  Error& operator=(const Error& other);
  Error(Error&& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error() { Clear(); }

  bool HasError() const { return code_ != 0; }
  explicit operator bool() const { return HasError(); }
  bool Ok() const { return code_ == 0; }
  int Code() const { return code_; }
  // Never null: the empty text when there is no message.
  const char* Message() const { return msg_; }
  // Success, without a message.
  void Clear();

 private:
  void SetMessage(const char* msg);

  int code_ = 0;
  const char* msg_ = "";
  std::atomic<int32_t>* count_ = nullptr;  // null while msg_ is the shared empty text
};

// Writes {code: C} for success and {code: C, msg: "M"} otherwise.
std::ostream& operator<<(std::ostream& os, const Error& error);

// The store's answer to a write it has no room for: etcd's "etcdserver: mvcc:
// database space exceeded" (gRPC RESOURCE_EXHAUSTED), which it gives every
// write and lease grant while its NOSPACE alarm is raised, until an operator
// makes room and disarms the alarm. Sending the same write again soon cannot
// succeed. Found anywhere in the text, ignoring case.
bool IsNoSpaceError(std::string_view message);
bool IsNoSpaceError(const Error& error);

}  // namespace dovex::orvo::common::coordinator
