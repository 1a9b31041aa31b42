#include "rpc/detail/frame_reader.h"

#include <algorithm>
#include <cstring>

namespace dovex::orvo::rpc::detail {

namespace {

uint32_t ReadU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

}  // namespace

FrameReader::FrameReader(size_t block_size)
    : block_size_(std::max<size_t>(block_size, 2 * kMinReadRoom)),
      block_(Block::Create(block_size_)) {}

char* FrameReader::tail() {
  // Grows geometrically, so a large frame is buffered as its bytes arrive
  // (never on the word of its header alone) at amortised linear cost.
  if (block_->capacity() - end_ < kMinReadRoom) {
    // A frame larger than a block, still lacking bytes, is received on in a
    // part; so are the bytes past its end until Next joins it: the block
    // holds only the last of the buffered bytes, never to be moved alone.
    if (!parts_.empty() || (arriving_ > block_size_ && size() < arriving_)) {
      StartPart();
    } else {
      Reserve(size() + std::max(size(), block_size_));
    }
  }
  return block_->data() + end_;
}

void FrameReader::StartPart() {
  const size_t have = size();
  if (end_ > begin_) {
    parts_.push_back(Part{block_, begin_, end_});
    parts_bytes_ += end_ - begin_;
  }
  // What arrived so far, up to what the frame still lacks: a frame that
  // stops arriving holds at most twice its bytes.
  const size_t lacking = arriving_ > have ? arriving_ - have : 0;
  block_ = BlockRef(Block::Create(std::max(block_size_, std::min(have, lacking))));
  begin_ = end_ = 0;
}

size_t FrameReader::tail_room() const { return block_->capacity() - end_; }

void FrameReader::Commit(size_t n) { end_ += std::min(n, tail_room()); }

const char* FrameReader::data() const {
  return parts_.empty() ? block_->data() + begin_
                        : parts_.front().block->data() + parts_.front().begin;
}

void FrameReader::Consume(size_t n) {
  // Never while a frame arrives in parts: only bytes that are not frames
  // are consumed so.
  if (!parts_.empty()) return;
  begin_ += std::min(n, size());
  arriving_ = 0;
  if (begin_ == end_ && block_->unique()) begin_ = end_ = 0;
}

void FrameReader::Reserve(size_t total) {
  if (begin_ + total <= block_->capacity()) return;
  const size_t pending = size();
  if (block_->unique() && total <= block_->capacity()) {
    std::memmove(block_->data(), block_->data() + begin_, pending);
  } else {
    BlockRef fresh(Block::Create(std::max(block_size_, total)));
    std::memcpy(fresh->data(), block_->data() + begin_, pending);
    block_ = std::move(fresh);
  }
  begin_ = 0;
  end_ = pending;
}

void FrameReader::JoinParts(Frame* frame) {
  const size_t past = size() - arriving_;
  parts_.push_back(Part{block_, begin_, end_});
  BlockRef joined(Block::Create(arriving_));
  size_t at = 0;
  size_t next = 0;  // the first part with bytes past the frame
  for (; at < arriving_; ++next) {
    Part& part = parts_[next];
    const size_t n = std::min(part.end - part.begin, arriving_ - at);
    std::memcpy(joined->data() + at, part.block->data() + part.begin, n);
    at += n;
    part.begin += n;
    if (part.begin < part.end) break;
  }
  Cut(joined, joined->data(), arriving_, frame);
  if (next + 1 < parts_.size()) {
    // The frame ended in an earlier part: what follows it is made
    // contiguous again.
    BlockRef rest(Block::Create(std::max(block_size_, past)));
    size_t to = 0;
    for (size_t i = next; i < parts_.size(); ++i) {
      std::memcpy(rest->data() + to, parts_[i].block->data() + parts_[i].begin,
                  parts_[i].end - parts_[i].begin);
      to += parts_[i].end - parts_[i].begin;
    }
    block_ = std::move(rest);
    begin_ = 0;
    end_ = past;
  } else {
    begin_ = parts_.back().begin;
  }
  parts_.clear();
  parts_bytes_ = 0;
  arriving_ = 0;
  if (begin_ == end_ && block_->unique()) begin_ = end_ = 0;
}

bool StartsLikeAFrame(const char* data, size_t n) {
  n = std::min(n, sizeof(kRpcMagic));
  return std::memcmp(data, kRpcMagic, n) == 0 || std::memcmp(data, kStreamMagic, n) == 0;
}

void FrameReader::Cut(const BlockRef& block, const char* head, size_t total, Frame* frame) {
  const uint32_t meta_size = ReadU32(head + 8);
  const char* body = head + kFrameHeaderSize;
  frame->stream = head[0] == kStreamMagic[0];
  frame->block = block;
  frame->meta = body;
  frame->meta_size = meta_size;
  frame->payload = body + meta_size;
  frame->payload_size = uint32_t(total - kFrameHeaderSize - meta_size);
}

FrameReader::Status FrameReader::Next(uint64_t max_body_size, Frame* frame) {
  if (!parts_.empty()) {
    // A frame arriving in parts, its header checked when it began.
    if (size() < arriving_) return Status::kNeedMore;
    JoinParts(frame);
    return Status::kFrame;
  }
  const size_t avail = size();
  if (avail < kFrameHeaderSize) {
    // Refuse a wrong magic as soon as its bytes are here.
    return StartsLikeAFrame(data(), avail) ? Status::kNeedMore : Status::kBadMagic;
  }
  const char* head = data();
  if (!StartsLikeAFrame(head, sizeof(kRpcMagic))) return Status::kBadMagic;
  const uint32_t body_size = ReadU32(head + 4);
  const uint32_t meta_size = ReadU32(head + 8);
  if (body_size > max_body_size) return Status::kTooBig;
  if (meta_size > body_size) return Status::kBadSizes;
  const size_t total = kFrameHeaderSize + size_t(body_size);
  if (avail < total) {
    arriving_ = total;
    return Status::kNeedMore;
  }
  Cut(block_, head, total, frame);
  arriving_ = 0;
  begin_ += total;
  if (begin_ == end_ && block_->unique()) begin_ = end_ = 0;
  return Status::kFrame;
}

bool FrameReader::FrameUnderwayOver(size_t bytes) const {
  if (size() < kFrameHeaderSize || !StartsLikeAFrame(data(), sizeof(kRpcMagic))) return false;
  const size_t total = kFrameHeaderSize + size_t(HeaderBodySize());
  return total > bytes && size() < total;
}

size_t FrameReader::Lacking() const {
  if (size() == 0) return 0;
  if (size() < kFrameHeaderSize) return kFrameHeaderSize - size();
  const size_t total = kFrameHeaderSize + size_t(HeaderBodySize());
  return total > size() ? total - size() : 0;
}

uint32_t FrameReader::HeaderBodySize() const {
  return size() < kFrameHeaderSize ? 0 : ReadU32(data() + 4);
}

FrameReader::Status FrameReader::HeaderMeta(uint32_t max_meta_size, const char** meta,
                                           uint32_t* meta_size) const {
  if (size() < kFrameHeaderSize) return Status::kNeedMore;
  const uint32_t body_size = ReadU32(data() + 4);
  const uint32_t size_of_meta = ReadU32(data() + 8);
  if (size_of_meta > body_size || size_of_meta > max_meta_size) return Status::kBadSizes;
  const size_t contiguous = parts_.empty() ? size() : parts_.front().end - parts_.front().begin;
  if (contiguous < kFrameHeaderSize + size_t(size_of_meta)) return Status::kNeedMore;
  *meta = data() + kFrameHeaderSize;
  *meta_size = size_of_meta;
  return Status::kFrame;
}

const char* BadFrameText(FrameReader::Status status) {
  switch (status) {
    case FrameReader::Status::kBadMagic:
      return "a frame with a wrong magic";
    case FrameReader::Status::kTooBig:
      return "a frame larger than max_body_size";
    case FrameReader::Status::kBadSizes:
      return "a frame whose meta is larger than its body";
    case FrameReader::Status::kFrame:
    case FrameReader::Status::kNeedMore:
      break;
  }
  return "a valid frame";
}

}  // namespace dovex::orvo::rpc::detail
