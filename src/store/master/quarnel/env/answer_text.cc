/*
 * Collects an answer's text in a list of string blocks and hands them over without joining them.
 * Writes, whether through append or the stream, land in the put area, which covers the unwritten
 * rest of the last block. Whole strings are adopted as blocks of their own. Before a block is
 * added or the list is taken, Seal closes the open block, so the byte count and block order stay
 * right.
 */
#include "store/master/quarnel/env/answer_text.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace dovex::orvo::store::qn {
namespace {

// The first block: a short answer takes no more.
constexpr size_t kFirstBlockBytes = 4096;

}  // namespace

AnswerText::AnswerText(std::string text) { buffer_.Adopt(std::move(text)); }

// Swaps only the buffers: each object's stream_ keeps pointing at its own buffer_, so neither
// stream dangles.
AnswerText::AnswerText(AnswerText&& other) noexcept { buffer_.Swap(other.buffer_); }

// The old text of this object ends up in `other` rather than being freed here.
AnswerText& AnswerText::operator=(AnswerText&& other) noexcept {
  buffer_.Swap(other.buffer_);
  return *this;
}

void AnswerText::append(size_t count, char c) {
  char run[64];
  std::memset(run, c, sizeof(run));
  while (count > 0) {
    const size_t part = std::min(count, sizeof(run));
    append(run, part);
    count -= part;
  }
}

void AnswerText::AppendBlock(std::string block) { buffer_.Adopt(std::move(block)); }

std::vector<std::string> AnswerText::TakeBlocks() { return buffer_.Take(); }

std::string AnswerText::ToString() const { return buffer_.Joined(); }

void AnswerText::Buffer::Seal() {
  if (pbase() == nullptr) return;
  const auto used = static_cast<size_t>(pptr() - pbase());
  blocks_.back().resize(used);  // keeps its allocation
  full_ += used;
  setp(nullptr, nullptr);
}

void AnswerText::Buffer::NewBlock() {
  Seal();
  // Each block as large as the text before it, up to kBlockBytes, so that
  // blocks stay few; one byte short of it, as a string allocates one more.
  const size_t bytes = std::clamp(full_, kFirstBlockBytes, kBlockBytes) - 1;
  // Traced from empty: 4095 bytes, 4095 again (4095 is clamped up to 4096), then 8189 once full_
  // is 8190.
  blocks_.emplace_back(bytes, '\0');
  char* begin = blocks_.back().data();
  setp(begin, begin + bytes);
}

void AnswerText::Buffer::Adopt(std::string block) {
  if (block.empty()) return;
  Seal();
  full_ += block.size();
  blocks_.push_back(std::move(block));
}

std::vector<std::string> AnswerText::Buffer::Take() {
  Seal();
  std::vector<std::string> blocks = std::move(blocks_);
  blocks_.clear();
  full_ = 0;
  return blocks;
}

template <class Fn>
void AnswerText::Buffer::ForEachWritten(Fn&& fn) const {
  for (size_t i = 0; i < blocks_.size(); ++i) {
    // An open block's size() counts its unwritten zero bytes too, so its length comes from the put
    // pointer.
    const bool open = i + 1 == blocks_.size() && pbase() != nullptr;
    fn(blocks_[i].data(), open ? static_cast<size_t>(pptr() - pbase()) : blocks_[i].size());
  }
}

std::string AnswerText::Buffer::Joined() const {
  std::string text;
  text.reserve(size());
  ForEachWritten([&text](const char* data, size_t size) { text.append(data, size); });
  return text;
}

void AnswerText::Buffer::WriteTo(std::ostream& os) const {
  ForEachWritten([&os](const char* data, size_t size) {
    os.write(data, static_cast<std::streamsize>(size));
  });
}

void AnswerText::Buffer::Swap(Buffer& other) {
  std::streambuf::swap(other);
  blocks_.swap(other.blocks_);
  std::swap(full_, other.full_);
}

AnswerText::Buffer::int_type AnswerText::Buffer::overflow(int_type c) {
  // An eof argument carries no character: report success and allocate nothing.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  NewBlock();
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

std::streamsize AnswerText::Buffer::xsputn(const char* data, std::streamsize size) {
  for (std::streamsize left = size; left > 0;) {
    // Also true before the first write and after Seal, when both pointers are null.
    if (pptr() == epptr()) NewBlock();
    const std::streamsize part = std::min<std::streamsize>(left, epptr() - pptr());
    std::memcpy(pptr(), data, static_cast<size_t>(part));
    pbump(static_cast<int>(part));
    data += part;
    left -= part;
  }
  return size;
}

}  // namespace dovex::orvo::store::qn
