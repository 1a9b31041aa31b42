// Storage nodes heartbeating a master as real ones do: each node sends the
// heartbeat batch of its disks once a period (node i at i/n of the period)
// and never has more than one batch in flight, so a node whose answer comes
// late beats again at its first period mark after the answer, or after its
// call failed. A disk whose heartbeat the master refuses (declared down or
// dead) is booted again before its node beats on, as a storage node does.
// What the nodes saw is summed up per window.
//
//   BeatingNodes nodes(master.address(), batches);  // one batch per node
//   ASSERT_TRUE(nodes.Boot(&failure)) << failure;
//   nodes.Start();
//   ... load ...
//   const BeatWindow seen = nodes.TakeWindow();
//   EXPECT_EQ(seen.refused(), 0u);
//   const auto last = nodes.Silence(3);  // node 3's host fails
//
// Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarnel.pb.h"
#include "rpc/channel.h"

namespace dovex::orvo::testing {

class StorageNodeClient;

// What the nodes saw in one window.
struct BeatWindow {
  uint64_t sent = 0;             // batches sent
  uint64_t failed_calls = 0;     // calls that failed: time-out, busy, broken connection
  uint64_t refused_entries = 0;  // disks of answered batches the master refused
  std::set<uint32_t> refused_disks;
  std::map<std::string, uint64_t> reasons;  // call failures and refusal reasons, counted
  std::vector<double> latency_ms;           // answered batches, sorted

  uint64_t refused() const { return failed_calls + refused_entries; }
  // The latency at quantile `q` (0.5, 0.99), the longest; 0 without answers.
  double Quantile(double q) const;
  double max_ms() const { return latency_ms.empty() ? 0 : latency_ms.back(); }
  // The reasons as "text (count); ...", for failure messages.
  std::string ReasonText() const;
};

class BeatingNodes {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::milliseconds period{1000};
    int timeout_ms = 10000;  // how long a node waits for an answer
    // A pool of connections kept between calls, or a new connection per
    // call (CONNECTION_TYPE_SHORT), as some nodes do.
    rpc::ConnectionType connection_type = rpc::CONNECTION_TYPE_POOLED;
  };

  // Nodes of the master at `master` (ip:port), one per batch; a batch holds
  // its disks' entries as the node sends them (disk ids, capacity report,
  // registration record), sessions and send times are filled in here.
  BeatingNodes(const std::string& master, std::vector<::store::BatchHeartbeatRequest> batches,
               Options options);
  BeatingNodes(const std::string& master, std::vector<::store::BatchHeartbeatRequest> batches);
  // Stops beating.
  ~BeatingNodes();
  BeatingNodes(const BeatingNodes&) = delete;
  BeatingNodes& operator=(const BeatingNodes&) = delete;

  // Boots every node's disks (32 nodes at a time, each disk's capacity as its
  // batch reports it); false with the first refusal in *failure.
  bool Boot(std::string* failure);
  // Starts beating; the first beats are sent at once.
  void Start();
  // Stops beating and waits for the calls in flight.
  void Stop();

  // Node `node` beats no more, as when its host fails; waits for its call in
  // flight. The time its last beat was answered (its disks' last sign of
  // life), or Clock::time_point() when none was.
  Clock::time_point Silence(size_t node);

  // What the nodes saw since the last call (or since Start).
  BeatWindow TakeWindow();
  // Waits until `n` more batches have ended (answered or failed) than had at
  // the call; false when `deadline` passes first. Not across TakeWindow.
  bool AwaitBeats(uint64_t n, std::chrono::milliseconds deadline);

  size_t nodes() const { return nodes_.size(); }

 private:
  struct Node;
  void Schedule(size_t node, Clock::time_point due);
  // The first period mark of `node` after `after`.
  Clock::time_point NextMark(size_t node, Clock::time_point after) const;
  void Send(size_t node);
  void Answered(size_t node, Clock::time_point sent, const ::store::BatchHeartbeatAck& ack,
                const std::string& failure);
  // The scheduler: sends every due beat.
  void RunBeats();
  // Boots refused disks again, node by node.
  void RunReboots();
  bool BootDisks(Node& node, const std::vector<int>& entries, std::string* failure);

  const Options options_;
  std::vector<std::unique_ptr<Node>> nodes_;
  Clock::time_point start_;

  std::mutex mu_;
  std::condition_variable changed_;
  bool running_ = false;
  std::multimap<Clock::time_point, size_t> due_;  // beats to send
  std::deque<size_t> reboots_;                    // nodes with disks to boot again
  size_t in_flight_ = 0;                          // calls and boots under way
  BeatWindow window_;
  std::thread beats_;
  std::thread reboots_thread_;
};

}  // namespace dovex::orvo::testing
