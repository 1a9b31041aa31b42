/*
 * Gives error values their copying, text lookup and printing. Copying duplicates only the slot, so
 * the shared text lives until its last holder lets go; Message() fills an absent slot from the
 * code.
 */
#include "common/error.h"

#include <ostream>
#include <utility>

namespace dovex::orvo::common {

Error::Error(int code, const char* message)
    : code_(Negated(code)),
      slot_(std::make_unique<SharedText>(
          std::make_shared<const std::string>(message != nullptr ? message : ""))) {}

Error::Error(const Error& other) : code_(other.code_) {
  if (other.slot_) slot_ = std::make_unique<SharedText>(*other.slot_);
}

// The source is left with code 0 and no slot, so it reads as success.
Error::Error(Error&& other) noexcept
    : code_(std::exchange(other.code_, 0)), slot_(std::move(other.slot_)) {}

Error& Error::operator=(const Error& other) {
  if (this == &other) return *this;
  code_ = other.code_;
  if (!other.slot_) {
    // Drops the old text, or Message() would return it for the new code.
    slot_.reset();
  } else if (slot_) {
    *slot_ = *other.slot_;
  } else {
    slot_ = std::make_unique<SharedText>(*other.slot_);
  }
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this == &other) return *this;
  code_ = std::exchange(other.code_, 0);
  slot_ = std::move(other.slot_);
  return *this;
}

const char* Error::Message() const {
  if (code_ == 0) return "";
  if (!slot_) {
    slot_ = std::make_unique<SharedText>(
        std::make_shared<const std::string>(error::GetErrorMessage(code_)));
  }
  return (*slot_)->c_str();
}

std::ostream& operator<<(std::ostream& os, const Error& error) {
  os << "{code: " << error.Code();
  // Code 0 yields the empty text, so success prints as {code: 0}.
  const char* message = error.Message();
  if (*message != '\0') os << ", message: \"" << message << '"';
  return os << "}";
}

}  // namespace dovex::orvo::common
