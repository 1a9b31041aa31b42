#pragma once

#include <cstddef>
#include <memory>
#include <string>

namespace dovex::orvo::rpc::detail {

class ServerImpl;

// The HTTP side of a server connection: parses requests from the received
// bytes and answers the read-only status pages:
//   GET /health     -> "OK", and a line of the server's health note when
//                      there is one
//   GET /vars       -> "name : value" per exposed variable
//   GET /vars/NAME  -> that variable's line (404 when there is none)
//   GET /status     -> services and methods with their call counts
class HttpSession {
 public:
  explicit HttpSession(const ServerImpl* server);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Consumes what it can of `data` up to the end of its first complete
  // request, appending the answer to *out. Returns the bytes consumed; what
  // it leaves waits for the end of a line, a header or a trailer. Sets
  // *close when the connection must be closed after the answers (the
  // client asked to, or the request is bad: a header past kHeaderLimit, a
  // body past kBodyLimit, or a chunk line, or the last chunk with its
  // trailer, left longer than kLineLimit without its end).
  size_t Feed(const char* data, size_t size, std::string* out, bool* close);
  // Whether bytes of a request not complete yet were consumed.
  bool mid_request() const;
  // What the request not complete yet keeps of the bytes consumed (its
  // header and body so far; a chunk line is parsed and let go): held here
  // until it is answered.
  size_t held_bytes() const { return header_bytes_ + body_bytes_; }

  static constexpr size_t kHeaderLimit = 16 * 1024;
  static constexpr size_t kBodyLimit = 64 * 1024;
  static constexpr size_t kLineLimit = kHeaderLimit;

 private:
  struct Parser;
  const ServerImpl* server_;
  std::unique_ptr<Parser> parser_;
  size_t header_bytes_ = 0;  // of the request not complete yet
  size_t body_bytes_ = 0;
};

// True when `data` (at least 4 bytes) starts like an HTTP request line.
bool LooksLikeHttp(const char* data, size_t size);

}  // namespace dovex::orvo::rpc::detail
