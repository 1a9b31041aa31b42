// An agent beside a storage node built on another RPC library: it speaks the
// standard binary protocol but leaves the optional response member out of
// the meta of its answers, which peers of the standard library read as a
// success. Every call, whatever its method, is answered at once with r 0,
// rate 100 (done) -- the layout the seal, copy and fast-check answers share,
// padded, when asked, by a field no reader knows to a message of a given size.
//
// One listener on 127.0.0.1 and a free port, a thread per connection.
// Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovex::orvo::testing {

class BareMetaAgent {
 public:
  // Starts listening; address() is empty when it could not. Each answer's
  // message is at least `answer_bytes` long.
  explicit BareMetaAgent(size_t answer_bytes = 0);
  // Closes the listener and every connection, and joins the threads.
  ~BareMetaAgent();
  BareMetaAgent(const BareMetaAgent&) = delete;
  BareMetaAgent& operator=(const BareMetaAgent&) = delete;

  // "127.0.0.1:port".
  const std::string& address() const { return address_; }
  // Calls answered so far, of the method (its short name, "DealSealPG").
  size_t answered(const std::string& method) const;

 private:
  void Accept();
  // Answers the calls of one connection until it ends, then closes it.
  void Serve(int fd);
  void Answer(int fd);

  const size_t answer_bytes_;
  int listener_ = -1;
  std::string address_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;  // guards the members below
  std::map<std::string, size_t> answered_;
  std::vector<int> connections_;  // open, each closed by its own server
  std::vector<std::thread> servers_;
  std::thread acceptor_;
};

}  // namespace dovex::orvo::testing
