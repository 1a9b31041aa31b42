// The HTTP/2 frames a client sends on one connection, followed across reads
// (for TcpRelay): where each frame begins, and the client's pings, which a
// relay that holds the connection answers itself.
#pragma once

#include <cstddef>
#include <string>

namespace dovex::orvo::testing {

class Http2ClientFrames {
 public:
  // Consumes `size` bytes the relay passes on as they are.
  void Pass(const char* data, size_t size);
  // Consumes what `held` holds from *parsed on (bytes the relay keeps): each
  // PING that begins and ends there is taken out and its acknowledgement
  // appended to *acks. *parsed ends where a frame's beginning waits for more
  // bytes; the bytes past it are consumed by a later call, or by Pass when
  // the relay sends `held` on.
  void Hold(std::string* held, size_t* parsed, std::string* acks);

 private:
  static constexpr size_t kHeader = 9;
  size_t preface_left_ = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
  size_t payload_left_ = 0;   // of the current frame
  unsigned char header_[kHeader] = {};
  size_t header_have_ = 0;    // bytes of a frame header seen so far
};

}  // namespace dovex::orvo::testing
