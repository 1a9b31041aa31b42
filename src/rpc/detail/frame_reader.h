#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "rpc/detail/block.h"

namespace dovex::orvo::rpc::detail {

// Layout of one frame of the binary protocol:
//   "PRPC" | body size (u32, network order) | meta size (u32, network order)
//   | meta (meta size bytes) | message | attachment
// Frames of streams have the same layout with "STRM": meta, then data.
// The body is everything after the 12-byte header.
constexpr size_t kFrameHeaderSize = 12;
constexpr char kRpcMagic[4] = {'P', 'R', 'P', 'C'};
constexpr char kStreamMagic[4] = {'S', 'T', 'R', 'M'};

// One complete frame; `block` keeps the bytes alive.
struct Frame {
  bool stream = false;  // a "STRM" frame
  BlockRef block;
  const char* meta = nullptr;
  uint32_t meta_size = 0;
  const char* payload = nullptr;  // message then attachment
  uint32_t payload_size = 0;
};

// Receive buffer of one connection that cuts the byte stream into frames.
// Untrusted input: every size is checked before it is used.
//
// A frame larger than the buffer is received into further blocks as its
// bytes arrive (each about as large as what arrived before, never more than
// the frame still lacks) and joined into one block of its size once whole:
// its bytes are copied once, and a frame begun and never finished costs no
// copy and no more memory than what arrived.
class FrameReader {
 public:
  enum class Status {
    kFrame,     // *frame holds the next frame
    kNeedMore,  // no complete frame buffered yet
    kBadMagic,  // the next bytes are not a frame header (of either magic)
    kTooBig,    // the body is larger than the limit
    kBadSizes,  // the meta is larger than the body
  };

  // Below this much free room a new block is started rather than receiving
  // a few bytes at a time: tail_room() never offers less.
  static constexpr size_t kMinReadRoom = 1024;

  explicit FrameReader(size_t block_size = 64 * 1024);
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;

  // Where to receive the next bytes, and how many fit there (never 0 after
  // tail()); call tail() first, it may move the buffer.
  char* tail();
  size_t tail_room() const;
  // Accounts `n` bytes received into tail(); n <= tail_room().
  void Commit(size_t n);

  // Buffered, not yet consumed bytes (for peers that speak HTTP): data()
  // holds all size() of them, except while a frame larger than the buffer
  // arrives (Next said kNeedMore for it), when it holds the first of them,
  // the frame's header among them.
  const char* data() const;
  size_t size() const { return parts_bytes_ + end_ - begin_; }
  void Consume(size_t n);

  // Cuts the next frame when it is complete. A body above `max_body_size`
  // is refused as soon as its header is here.
  Status Next(uint64_t max_body_size, Frame* frame);
  // Whether the buffered bytes begin a frame of either magic larger than
  // `bytes` in all (its header here, its sizes not checked: Next checks
  // them) that is still to be completed.
  bool FrameUnderwayOver(size_t bytes) const;
  // The bytes the frame the buffered bytes begin still lacks (those of its
  // header first, when it is not whole yet); 0 when nothing is buffered.
  size_t Lacking() const;
  // The body size the buffered header names (after Next refused it as
  // kTooBig); 0 while no whole header is buffered.
  uint32_t HeaderBodySize() const;
  // The meta of the frame whose header is buffered (one Next refused as
  // kTooBig, its body unread): kFrame with *meta and *meta_size once its
  // bytes are here, kNeedMore before, kBadSizes when the meta is larger
  // than the body or than `max_meta_size`.
  Status HeaderMeta(uint32_t max_meta_size, const char** meta, uint32_t* meta_size) const;

 private:
  // Makes room for `total` contiguous bytes from begin_, moving the
  // unconsumed bytes to a new block when the current one is too small or
  // shared.
  void Reserve(size_t total);
  // Keeps the bytes of the block as a part of the arriving frame and
  // receives on in a new block.
  void StartPart();
  // Cuts the frame whose parts are all here into one block of its own; the
  // bytes past its end stay buffered.
  void JoinParts(Frame* frame);
  // Cuts the frame `total` bytes long that begins at `head` in `block`.
  static void Cut(const BlockRef& block, const char* head, size_t total, Frame* frame);

  // The earlier bytes of an arriving frame larger than the buffer, in the
  // blocks they arrived in; its last bytes so far are in block_.
  struct Part {
    BlockRef block;
    size_t begin = 0;
    size_t end = 0;
  };

  const size_t block_size_;
  BlockRef block_;
  size_t begin_ = 0;  // first unconsumed byte
  size_t end_ = 0;    // end of received bytes
  // The size (header included) of the frame whose header begins the
  // buffered bytes, once Next found it incomplete; 0 when not known.
  size_t arriving_ = 0;
  std::vector<Part> parts_;
  size_t parts_bytes_ = 0;  // bytes in parts_
};

// What a refused header is, as "a frame ..." text, for the statuses other
// than kFrame and kNeedMore.
const char* BadFrameText(FrameReader::Status status);

// Whether the first `n` (<= 4) bytes at `data` begin a frame of either magic.
bool StartsLikeAFrame(const char* data, size_t n);

}  // namespace dovex::orvo::rpc::detail
