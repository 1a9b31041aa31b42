// Byte strings of the coordination API: keys, values and range ends.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace dovex::orvo::common::coordinator {

// A view on a shared, growable byte buffer. Copies share the buffer and copy no
// byte; the bytes of a view never change once it is built, except that Append
// may grow the buffer behind every view of it.
template <typename T>
class Slice {
 public:
  using Buffer = std::vector<T>;

  Slice() = default;
  // Copies n bytes at p and keeps one zero byte after them. A null p or a
  // count below 1 gives the empty slice.
  Slice(const char* p, int32_t n) { Assign(p, n); }
  Slice(const std::string& s) { Assign(s.data(), static_cast<int32_t>(s.size())); }  // NOLINT
  Slice(const char* text) { Assign(text, text ? static_cast<int32_t>(std::strlen(text)) : 0); }  // NOLINT
  // A view of length bytes at offset in buffer; the caller keeps the bounds.
  Slice(std::shared_ptr<Buffer> buffer, int32_t offset, int32_t length)
      : buffer_(std::move(buffer)), offset_(offset), length_(length) {}

  Slice(const Slice&) = default;
  Slice& operator=(const Slice&) = default;
  Slice(Slice&& other) noexcept { *this = std::move(other); }
  Slice& operator=(Slice&& other) noexcept {
    if (this != &other) {
      buffer_ = std::move(other.buffer_);
      offset_ = other.offset_;
      length_ = other.length_;
      other.offset_ = 0;
      other.length_ = 0;
    }
    return *this;
  }

  // First byte of the view; never null.
  const T* data() const {
    static const T kEmpty[1] = {};
    return buffer_ && !buffer_->empty() ? buffer_->data() + offset_ : kEmpty;
  }
  int32_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  std::string string() const {
    return std::string(reinterpret_cast<const char*>(data()), static_cast<size_t>(length_));
  }

  // The shared storage (null for a default or moved-from slice), its size and
  // the view's offset in it.
  const std::shared_ptr<Buffer>& buffer() const { return buffer_; }
  size_t buffer_size() const { return buffer_ ? buffer_->size() : 0; }
  int32_t offset() const { return offset_; }

  friend bool operator==(const Slice& a, const Slice& b) {
    return a.length_ == b.length_ &&
           (a.length_ == 0 || std::memcmp(a.data(), b.data(), static_cast<size_t>(a.length_)) == 0);
  }
  friend bool operator!=(const Slice& a, const Slice& b) { return !(a == b); }

 private:
  void Assign(const char* p, int32_t n) {
    buffer_ = std::make_shared<Buffer>();
    if (p != nullptr && n > 0) {
      buffer_->resize(static_cast<size_t>(n) + 1);
      std::memcpy(buffer_->data(), p, static_cast<size_t>(n));
      length_ = n;
    } else {
      buffer_->resize(1);
      length_ = 0;
    }
    offset_ = 0;
  }

  std::shared_ptr<Buffer> buffer_;
  int32_t offset_ = 0;
  int32_t length_ = 0;
};

// s's bytes followed by the n bytes at p. When s's view ends at the end of its
// buffer and the buffer has room, the bytes are added in place and the result
// shares the buffer (s itself is unchanged); otherwise they are copied into a
// new buffer of exactly the needed capacity. Two threads must not append to
// slices of one buffer at once.
template <typename T>
Slice<T> Append(const Slice<T>& s, const T* p, int32_t n) {
  if (p == nullptr || n < 0) n = 0;
  const auto& buffer = s.buffer();
  const size_t end = static_cast<size_t>(s.offset()) + static_cast<size_t>(s.size());
  if (buffer && end == buffer->size() && buffer->capacity() >= end + static_cast<size_t>(n)) {
    buffer->insert(buffer->end(), p, p + n);
    return Slice<T>(buffer, s.offset(), s.size() + n);
  }
  auto copy = std::make_shared<typename Slice<T>::Buffer>();
  copy->reserve(static_cast<size_t>(s.size()) + static_cast<size_t>(n));
  copy->insert(copy->end(), s.data(), s.data() + s.size());
  copy->insert(copy->end(), p, p + n);
  return Slice<T>(std::move(copy), 0, s.size() + n);
}

namespace op_util {
// The end of the half-open range of keys that begin with s: s with its last
// byte below 0xFF raised by one and the 0xFF bytes after it dropped; the single
// byte 0 (the end of the key space) when s is empty or all 0xFF.
Slice<unsigned char> GetPrefix(const Slice<unsigned char>& s);
}  // namespace op_util

inline Slice<unsigned char> GetPrefixEnd(const Slice<unsigned char>& prefix) {
  return op_util::GetPrefix(prefix);
}

}  // namespace dovex::orvo::common::coordinator
