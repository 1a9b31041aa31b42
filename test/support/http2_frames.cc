/*
 * Follows frame boundaries in a client's HTTP/2 bytes, however they are cut into pieces. Pass only
 * advances the position, kept in the preface, header and payload counters. Hold walks a buffer,
 * takes whole pings out, writes their acks, and moves the same position past the rest.
 */
#include "http2_frames.h"

#include <algorithm>

namespace dovex::orvo::testing {

namespace {

constexpr unsigned char kPing = 6;
constexpr unsigned char kAck = 1;
constexpr size_t kPingPayload = 8;

// The length is 24 bits, high byte first: bytes 0, 1, 44 give 256 + 44 = 300.
size_t PayloadLength(const unsigned char* header) {
  return (size_t{header[0]} << 16) | (size_t{header[1]} << 8) | header[2];
}

}  // namespace

void Http2ClientFrames::Pass(const char* data, size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  while (size > 0) {
    size_t take = 0;
    if (preface_left_ > 0) {
      take = std::min(size, preface_left_);
      preface_left_ -= take;
    } else if (payload_left_ > 0) {
      take = std::min(size, payload_left_);
      payload_left_ -= take;
    } else {
      // A header may be split between calls, so its bytes gather in header_ until it is whole.
      take = std::min(size, kHeader - header_have_);
      std::copy(bytes, bytes + take, header_ + header_have_);
      header_have_ += take;
      if (header_have_ == kHeader) {
        payload_left_ = PayloadLength(header_);
        header_have_ = 0;
      }
    }
    bytes += take;
    size -= take;
  }
}

void Http2ClientFrames::Hold(std::string* held, size_t* parsed, std::string* acks) {
  while (*parsed < held->size()) {
    const size_t left = held->size() - *parsed;
    if (preface_left_ > 0 || payload_left_ > 0 || header_have_ > 0) {
      // Within what began before: counted as it goes.
      const size_t take = preface_left_ > 0   ? std::min(left, preface_left_)
                          : payload_left_ > 0 ? std::min(left, payload_left_)
                                              : std::min(left, kHeader - header_have_);
      Pass(held->data() + *parsed, take);
      *parsed += take;
      continue;
    }
    // *parsed stays at the frame's start, so a later call with more bytes reads the header whole.
    if (left < kHeader) return;
    const auto* header = reinterpret_cast<const unsigned char*>(held->data() + *parsed);
    const size_t length = PayloadLength(header);
    if (header[3] == kPing && (header[4] & kAck) == 0 && length == kPingPayload) {
      if (left < kHeader + kPingPayload) return;
      std::string ack(held->data() + *parsed, kHeader + kPingPayload);
      // The ack repeats the ping's payload, as HTTP/2 requires. Erasing the ping leaves *parsed at
      // the next frame.
      ack[4] = static_cast<char>(kAck);
      acks->append(ack);
      held->erase(*parsed, kHeader + kPingPayload);
      continue;
    }
    *parsed += kHeader;
    payload_left_ = length;
  }
}

}  // namespace dovex::orvo::testing
