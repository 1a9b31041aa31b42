#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "rpc/detail/connection.h"

namespace dovex::orvo::rpc::detail {

class HttpSession;
class ServerImpl;
class Stream;

// An accepted connection. Its first bytes decide what it speaks: "PRPC"
// frames, or HTTP for the status pages; anything else closes it.
class ServerConnection : public Connection {
 public:
  ServerConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                   std::shared_ptr<ServerImpl> server);
  ~ServerConnection() override;

  // Starts serving; on the I/O thread, right after accepting.
  void Start() { OnConnected(); }

  ServerImpl* server() const { return server_.get(); }
  // Counts `stream`, accepted by a handler of a call of this connection, as
  // the server's until its handler was told it closed.
  void TrackAcceptedStream(Stream* stream);
  int calls_in_flight() const { return calls_in_flight_.load(); }
  void CallStarted() {
    calls_in_flight_.fetch_add(1);
    CountLaneCalls(1);
  }
  void CallFinished() {
    CountLaneCalls(-1);
    calls_in_flight_.fetch_sub(1);
    ResumeReading();
  }

 protected:
  bool HandleInput() override;
  void OnClosed(int error, const std::string& reason) override;
  // Back-pressure: a peer that sends faster than its calls are served, or
  // than it reads its answers, is not read until they drain, so neither
  // its calls nor its answers pile up in memory.
  bool ShouldPauseReading() const override;
  bool InputLeft() const override { return frames_left_; }

 private:
  enum class Mode { kUnknown, kRpc, kHttp };

  bool HandleFrames();
  bool TooManyCalls() const;
  bool HandleHttp();

  std::shared_ptr<ServerImpl> server_;
  Mode mode_ = Mode::kUnknown;
  std::unique_ptr<HttpSession> http_;
  std::atomic<int> calls_in_flight_{0};
  bool frames_left_ = false;  // HandleFrames stopped at the limit of calls
};

}  // namespace dovex::orvo::rpc::detail
