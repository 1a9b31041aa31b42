// The bytes of one console answer, written once: appended into blocks that
// are never moved or copied (the first ones small, then 1 MiB each) and handed
// to the RPC layer as they are (ReplyAndFinish), so that a dump of hundreds of
// megabytes takes its own bytes and little more, with no doubling buffer
// beside it and no copy on its way to the connection.
#pragma once

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

namespace dovex::orvo::store::qn {

class AnswerText {
 public:
  // The size of the blocks once the text has grown past the first ones.
  static constexpr size_t kBlockBytes = size_t{1} << 20;

  AnswerText() = default;
  // A text already written: taken as the first block, not copied.
  AnswerText(std::string text);  // NOLINT: implicit, for answers written as one string
  AnswerText(const char* text) : AnswerText(std::string(text)) {}  // NOLINT
  AnswerText(AnswerText&& other) noexcept;
  AnswerText& operator=(AnswerText&& other) noexcept;
  AnswerText(const AnswerText&) = delete;
  AnswerText& operator=(const AnswerText&) = delete;

  void append(const char* data, size_t size) { buffer_.sputn(data, static_cast<std::streamsize>(size)); }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void append(size_t count, char c);
  void push_back(char c) { buffer_.sputc(c); }
  AnswerText& operator+=(std::string_view text) {
    append(text);
    return *this;
  }
  AnswerText& operator+=(char c) {
    push_back(c);
    return *this;
  }
  // `block` whole as the next bytes, kept as it is (a part written before).
  void AppendBlock(std::string block);

  size_t size() const { return buffer_.size(); }
  bool empty() const { return size() == 0; }

  // A stream that writes into the text, for writers of std::ostream.
  std::ostream& stream() { return stream_; }

  // The blocks in order, the last cut to what was written; the text is empty
  // after.
  std::vector<std::string> TakeBlocks();
  // The whole text in one string (a copy of every block; for short answers
  // and tests).
  std::string ToString() const;
  // Writes the text to `os` (a file) block by block.
  friend std::ostream& operator<<(std::ostream& os, const AnswerText& text) {
    text.buffer_.WriteTo(os);
    return os;
  }

 private:
  // The blocks, with the put area on the unwritten rest of the last one.
  class Buffer : public std::streambuf {
   public:
    Buffer() = default;
    size_t size() const { return full_ + static_cast<size_t>(pptr() - pbase()); }
    void Adopt(std::string block);
    std::vector<std::string> Take();
    std::string Joined() const;
    void WriteTo(std::ostream& os) const;
    void Swap(Buffer& other);

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;

   private:
    // Cuts the last block to what was written and counts it as full.
    void Seal();
    // `fn(data, size)` for each block in order, the last as far as written.
    template <class Fn>
    void ForEachWritten(Fn&& fn) const;
    void NewBlock();

    std::vector<std::string> blocks_;
    size_t full_ = 0;  // bytes in every block but the one being written
  };

  Buffer buffer_;
  std::ostream stream_{&buffer_};
};

}  // namespace dovex::orvo::store::qn
