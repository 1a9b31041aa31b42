#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>

#include "common/error_code.h"

namespace dovex::orvo::common {

// An error code with an optional message, returned by value. Code 0 means
// success. Whatever sign it is given, the code is stored negated (-|code|), so
// callers compare Code() with negated constants: -13602 for 13602.
//
// Without a message of its own, the text is GetErrorMessage(code), fetched on
// the first Message() call and then held. Copies share one message text; an
// Error without a message costs no allocation to make, copy or move.
//
// One object must not be used by two threads at once when either may change
// it; the first Message() call counts as a change. Separate copies may be used
// on separate threads.
class Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: a null pointer reads as success
  Error(error::ErrorCode code) : code_(Negated(code)) {}  // NOLINT
  explicit Error(int code) : code_(Negated(code)) {}
  // A null message is taken as the empty text.
  Error(int code, const char* message);

  Error(const Error& other);
  Error(Error&& other) noexcept;
  Error& operator=(const Error& other);
  Error& operator=(Error&& other) noexcept;
  ~Error() = default;

  // Sets the code to 0. Copies that share the message keep it, and a pointer
  // that Message() returned before stays valid.
  void Clear() { code_ = 0; }

  static Error NoError() { return Error(); }
  static Error NewError(error::ErrorCode code) { return Error(code); }
  static Error NewError(int code) { return Error(code); }
  static Error WithMessage(int code, const char* message) { return Error(code, message); }

  // The empty text for code 0; else the message given or copied in (even when
  // empty); else the code's text from GetErrorMessage. The pointer stays valid
  // until the object is destroyed or assigned to; later calls return the same
  // pointer.
  const char* Message() const;

  // 0 or negative.
  int Code() const { return code_; }

 private:
  using SharedText = std::shared_ptr<const std::string>;

  // -|code|; the most negative int stays as it is.
  static int Negated(int code) { return code > 0 ? -code : code; }

  int code_ = 0;
  // Null until a message is given, copied in or first asked for. Each object
  // owns its slot; slots of copies point at one text.
  mutable std::unique_ptr<SharedText> slot_;
};

// Writes {code: -11203, message: "read config failed"}; the message part only
// when Message() is not empty. May fill the error's message slot.
std::ostream& operator<<(std::ostream& os, const Error& error);

}  // namespace dovex::orvo::common
