// Outside callers flooding a master: cluster-info calls, the cheapest call
// the master serves on its update thread for a peer, kept `in_flight` at
// once over `connections` connections of their own. A server reads at most
// a fixed number of calls of one connection at a time (the RPC layer's
// max_calls_in_flight_per_connection, 1,024), so a flood that must fill the
// master's bound of outside work needs many connections. Each call is sent
// again as soon as it is answered; one that failed (refused busy, ELIMIT,
// above all) is sent again after `retry_pause`, as a peer backs off, and so
// that the refusals do not turn into a busy loop.
//
//   ClusterInfoFlood flood(master.address(), {});
//   flood.Start();
//   ASSERT_TRUE(flood.WaitForBusy(1, std::chrono::seconds(30)));  // the bound is full
//   ...
//   flood.Stop();
//   const ClusterInfoFlood::Counts counts = flood.counts();
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace dovex::orvo::rpc {
class Channel;
}  // namespace dovex::orvo::rpc

namespace dovex::orvo::testing {

class ClusterInfoFlood {
 public:
  struct Options {
    int connections = 64;
    int in_flight = 40960;
    std::chrono::microseconds retry_pause{1000};
    int timeout_ms = 60000;
  };
  struct Counts {
    uint64_t fired = 0;
    uint64_t ran = 0;     // answered by the master's update thread (r = 0)
    uint64_t busy = 0;    // refused busy: ELIMIT
    uint64_t failed = 0;  // any other failure
    std::string first_failure;
  };

  ClusterInfoFlood(const std::string& master, Options options);
  // Stops the flood.
  ~ClusterInfoFlood();
  ClusterInfoFlood(const ClusterInfoFlood&) = delete;
  ClusterInfoFlood& operator=(const ClusterInfoFlood&) = delete;

  // Sends the first `in_flight` calls.
  void Start();
  // Sends nothing more and waits until every call sent is answered (each
  // within its time-out).
  void Stop();

  Counts counts() const;
  // Waits until at least `n` calls were refused busy; false when `deadline`
  // passes first.
  bool WaitForBusy(uint64_t n, std::chrono::milliseconds deadline) const;

 private:
  struct Call;
  void Fire(Call* call);
  void Answered(Call* call);
  // Sends again, every retry_pause, the calls that failed meanwhile.
  void RunRetries();

  const Options options_;
  std::vector<std::unique_ptr<rpc::Channel>> channels_;
  std::vector<std::unique_ptr<Call>> calls_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  bool running_ = false;
  size_t outstanding_ = 0;
  std::deque<Call*> to_retry_;
  Counts counts_;
  std::thread retries_;
};

}  // namespace dovex::orvo::testing
