#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

namespace dovex::orvo::rpc::detail {

// The servers' own I/O thread: their timers (the sweeps of lagging
// connections, the held-bytes wake, the accept retries) fire there, and
// their stops close their listeners from there. No peer's connection is read
// on it, so no peer's bytes hold those back.
class ServerLane {
 public:
  ServerLane();
  ServerLane(const ServerLane&) = delete;
  ServerLane& operator=(const ServerLane&) = delete;

  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

}  // namespace dovex::orvo::rpc::detail
