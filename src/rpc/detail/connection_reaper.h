#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dovex::orvo::rpc::detail {

class Connection;

// Tears closed connections down on a thread of its own, in the order they
// are handed over: shuts their sockets down and destroys them (the kernel's
// close of each socket, what its buffers held).
//
// A peer that closes thousands of connections at once makes the server
// close them all; done by the I/O thread that reads each close, that work
// would make every other connection of the thread, a healthy peer's among
// them, wait behind the burst. Reading the close is all that is left there.
class ConnectionReaper {
 public:
  ConnectionReaper();
  ConnectionReaper(const ConnectionReaper&) = delete;
  ConnectionReaper& operator=(const ConnectionReaper&) = delete;

  // Shuts `conn`'s socket down both ways (Connection::ShutDownSocket); its
  // descriptor stays open until the object dies. Any thread.
  void ShutDown(std::shared_ptr<Connection> conn);
  // Deletes `conn` (the deleter of the server's connections). Any thread.
  void Destroy(Connection* conn);

 private:
  struct Job {
    std::shared_ptr<Connection> to_shut_down;
    Connection* to_destroy = nullptr;
  };

  void Add(Job job);
  void Run();

  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Job> jobs_;  // under mu_
  bool waiting_ = false;   // the thread sleeps on wake_; under mu_
  std::thread thread_;
};

}  // namespace dovex::orvo::rpc::detail
