#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace dovex::orvo::rpc {

// The bytes of one stream message. Named and shaped after the buffer of the
// standard RPC library, so that code written for its streams reads the
// same; the bytes are kept in one contiguous string.
class IOBuf {
 public:
  IOBuf() = default;
  explicit IOBuf(std::string bytes) : bytes_(std::move(bytes)) {}

  void append(const void* data, size_t size) { bytes_.append(static_cast<const char*>(data), size); }
  void append(const std::string& bytes) { bytes_ += bytes; }
  void append(const IOBuf& other) { bytes_ += other.bytes_; }
  void clear() { bytes_.clear(); }
  void swap(IOBuf& other) noexcept { bytes_.swap(other.bytes_); }

  size_t size() const { return bytes_.size(); }
  size_t length() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  // The bytes, contiguous: a protobuf message parses from (data(), size()).
  const char* data() const { return bytes_.data(); }
  std::string to_string() const { return bytes_; }
  const std::string& bytes() const { return bytes_; }

  bool equals(const std::string& bytes) const { return bytes_ == bytes; }

 private:
  std::string bytes_;
};

}  // namespace dovex::orvo::rpc
