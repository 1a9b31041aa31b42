/*
 * Drives many simulated storage nodes against one master from two threads. RunBeats takes the
 * earliest entry of due_ and sends that node's batch; the call's callback, Answered, records the
 * outcome and either schedules the next beat or queues the node for RunReboots, which boots the
 * refused disks and then schedules it. A node is busy from the send until one of these lets it go,
 * which keeps it to one batch in flight. Once the threads run, mu_ guards the nodes' changing
 * state, the queues and the window, and changed_ announces changes to them. Boot comes before
 * Start, as it fills in the sessions that the beats carry.
 */
#include "beating_nodes.h"

#include <algorithm>
#include <atomic>
#include <sstream>

#include "storage_node_client.h"

namespace dovex::orvo::testing {

double BeatWindow::Quantile(double q) const {
  if (latency_ms.empty()) return 0;
  // The index is q times the count, rounded down and capped at the last: of 10 latencies, 0.5
  // picks index 5 and 1.0 picks 9, not 10. It needs the sorted order that TakeWindow gives.
  const auto at = static_cast<size_t>(q * static_cast<double>(latency_ms.size()));
  return latency_ms[std::min(latency_ms.size() - 1, at)];
}

std::string BeatWindow::ReasonText() const {
  std::ostringstream text;
  for (const auto& [reason, count] : reasons) text << reason << " (" << count << "); ";
  return text.str();
}

struct BeatingNodes::Node {
  std::unique_ptr<StorageNodeClient> client;
  ::store::BatchHeartbeatRequest batch;  // with the sessions of the last boot
  uint64_t stamp = 0;                    // the node's boot stamp
  bool busy = false;                     // a beat or a boot under way
  bool silenced = false;
  std::vector<int> to_boot;  // entries of the batch refused, to boot again
  Clock::time_point last_answered;
};

BeatingNodes::BeatingNodes(const std::string& master,
                           std::vector<::store::BatchHeartbeatRequest> batches)
    : BeatingNodes(master, std::move(batches), Options()) {}

BeatingNodes::BeatingNodes(const std::string& master,
                           std::vector<::store::BatchHeartbeatRequest> batches, Options options)
    : options_(options) {
  for (auto& batch : batches) {
    auto node = std::make_unique<Node>();
    // A connection of its own per call in flight, as every node has its own.
    node->client = std::make_unique<StorageNodeClient>(master, options_.timeout_ms,
                                                       options_.connection_type);
    node->batch = std::move(batch);
    nodes_.push_back(std::move(node));
  }
}

BeatingNodes::~BeatingNodes() { Stop(); }

// Boots the given batch entries in one call and stores the new sessions in the batch. The caller
// must not hold mu_, which is taken before and after the call but not across it. On a refusal,
// sessions of the entries before it are already stored.
bool BeatingNodes::BootDisks(Node& node, const std::vector<int>& entries, std::string* failure) {
  ::store::BatchBootstrapRequest boot;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Each boot carries a higher stamp than the node's last one, whether or not that one
    // succeeded.
    ++node.stamp;
    for (int entry : entries) {
      const ::store::HeartbeatRequest& beat = node.batch.req(entry);
      ::store::BootstrapRequest* req = boot.add_req();
      *req = StorageNodeClient::Boot(beat.disk_info().disk_id(), node.stamp);
      req->set_total_size(beat.disk_info().total_size());
      req->set_used_size(beat.disk_info().used_size());
    }
  }
  ::store::BatchBootstrapAck ack;
  std::string call_failure;
  if (!node.client->Bootstrap(boot, &ack, &call_failure)) {
    *failure = "bootstrap failed: " + call_failure;
    return false;
  }
  if (ack.ack_size() != boot.req_size()) {
    *failure = "bootstrap answered " + std::to_string(ack.ack_size()) + " of " +
               std::to_string(boot.req_size()) + " disks";
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < ack.ack_size(); ++i) {
    if (!ack.ack(i).success()) {
      *failure = "bootstrap of disk " + std::to_string(boot.req(i).disk_id()) +
                 " refused: " + ack.ack(i).reason();
      return false;
    }
    // Answers are matched by position: ack i belongs to request i, which was built from batch
    // entry entries[i].
    node.batch.mutable_req(entries[i])->set_session_id(ack.ack(i).session_id());
  }
  return true;
}

// The threads draw node indexes from one counter, so each node is booted once, and a refusal does
// not stop the others. *failure must come in empty, since the result is read from it.
bool BeatingNodes::Boot(std::string* failure) {
  std::atomic<size_t> next{0};
  std::mutex failure_mu;
  std::vector<std::thread> booters;
  for (int t = 0; t < 32; ++t) {
    booters.emplace_back([&] {
      for (size_t n = next++; n < nodes_.size(); n = next++) {
        std::vector<int> entries(static_cast<size_t>(nodes_[n]->batch.req_size()));
        for (size_t i = 0; i < entries.size(); ++i) entries[i] = static_cast<int>(i);
        std::string refusal;
        if (BootDisks(*nodes_[n], entries, &refusal)) continue;
        std::lock_guard<std::mutex> lock(failure_mu);
        if (failure->empty()) *failure = refusal;
      }
    });
  }
  for (auto& booter : booters) booter.join();
  return failure->empty();
}

void BeatingNodes::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_) return;
  running_ = true;
  start_ = Clock::now();
  for (size_t n = 0; n < nodes_.size(); ++n) {
    // Spreads the first beats over the period: 4 nodes at 1000 ms start at 0, 250, 500 and 750 ms.
    due_.emplace(start_ + options_.period * n / nodes_.size(), n);
  }
  beats_ = std::thread([this] { RunBeats(); });
  reboots_thread_ = std::thread([this] { RunReboots(); });
}

void BeatingNodes::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  changed_.notify_all();
  beats_.join();
  reboots_thread_.join();
  std::unique_lock<std::mutex> lock(mu_);
  // Callbacks of calls still open use this object, so their end is awaited even after both threads
  // are gone. Answered sees running_ false and queues nothing new.
  changed_.wait(lock, [this] { return in_flight_ == 0; });
}

BeatingNodes::Clock::time_point BeatingNodes::NextMark(size_t node, Clock::time_point after) const {
  const Clock::time_point first = start_ + options_.period * node / nodes_.size();
  if (after < first) return first;
  // Rounding down and adding one gives a mark strictly later than `after`. With a first mark at
  // 250 ms and a period of 1000, 2400 gives 2 + 1 periods, hence 3250, and so does 2250 itself;
  // marks missed by a late answer are skipped.
  const auto periods = (after - first) / options_.period + 1;
  return first + options_.period * periods;
}

// The caller holds mu_. The wake-up lets RunBeats look again for the earliest beat, which may now
// be this one.
void BeatingNodes::Schedule(size_t node, Clock::time_point due) {
  due_.emplace(due, node);
  changed_.notify_all();
}

void BeatingNodes::RunBeats() {
  std::unique_lock<std::mutex> lock(mu_);
  while (running_) {
    if (due_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const auto first = due_.begin();
    if (first->first > Clock::now()) {
      // After the wait the loop starts over, as an earlier beat may have been added or the nodes
      // stopped meanwhile.
      changed_.wait_until(lock, first->first);
      continue;
    }
    const size_t n = first->second;
    due_.erase(first);
    Node& node = *nodes_[n];
    // The entry is dropped for good here: a silenced node has no next beat, and a busy one is
    // scheduled when it is let go.
    if (node.silenced || node.busy) continue;
    node.busy = true;
    ++in_flight_;
    ++window_.sent;
    ::store::BatchHeartbeatRequest batch = node.batch;
    // Released for the call because Answered takes mu_; the copy of the batch is stamped and sent
    // without it.
    lock.unlock();
    const Clock::time_point sent = Clock::now();
    const auto stamp = static_cast<uint64_t>(sent.time_since_epoch().count());
    for (auto& req : *batch.mutable_req()) req.set_send_timestamp(stamp);
    node.client->HeartbeatAsync(std::move(batch),
                                [this, n, sent](const ::store::BatchHeartbeatAck& ack,
                                                const std::string& failure) {
                                  Answered(n, sent, ack, failure);
                                });
    lock.lock();
  }
}

void BeatingNodes::Answered(size_t n, Clock::time_point sent, const ::store::BatchHeartbeatAck& ack,
                            const std::string& failure) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(mu_);
  Node& node = *nodes_[n];
  if (!failure.empty()) {
    ++window_.failed_calls;
    ++window_.reasons[failure];
  } else {
    window_.latency_ms.push_back(std::chrono::duration<double, std::milli>(now - sent).count());
    node.last_answered = now;
    for (int i = 0; i < ack.ack_size() && i < node.batch.req_size(); ++i) {
      if (ack.ack(i).success()) continue;
      ++window_.refused_entries;
      ++window_.reasons[ack.ack(i).reason()];
      window_.refused_disks.insert(node.batch.req(i).disk_info().disk_id());
      node.to_boot.push_back(i);
    }
  }
  // A stopped or silenced node is let go without a reboot or a next beat, which is what Stop and
  // Silence wait for.
  if (node.silenced || !running_) {
    node.busy = false;
    node.to_boot.clear();
    --in_flight_;
  } else if (!node.to_boot.empty()) {
    reboots_.push_back(n);  // still busy, and still counted in flight
  } else {
    node.busy = false;
    --in_flight_;
    Schedule(n, NextMark(n, now));
  }
  changed_.notify_all();
}

void BeatingNodes::RunReboots() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    changed_.wait(lock, [this] { return !running_ || !reboots_.empty(); });
    if (!running_) break;
    const size_t n = reboots_.front();
    reboots_.pop_front();
    Node& node = *nodes_[n];
    // The list is taken under the lock, and the node stays busy during the boot, so no beat goes
    // out with half-renewed sessions.
    const std::vector<int> entries = std::move(node.to_boot);
    node.to_boot.clear();
    lock.unlock();
    std::string failure;
    const bool booted = BootDisks(node, entries, &failure);
    lock.lock();
    // A failed boot is counted in the reasons only, not in refused(). The node beats on, and disks
    // still refused come back through Answered.
    if (!booted) ++window_.reasons[failure];
    node.busy = false;
    --in_flight_;
    if (running_ && !node.silenced) Schedule(n, NextMark(n, Clock::now()));
    changed_.notify_all();
  }
  // Nodes still waiting for a boot never get it.
  for (size_t n : reboots_) {
    nodes_[n]->busy = false;
    nodes_[n]->to_boot.clear();
    --in_flight_;
  }
  reboots_.clear();
  changed_.notify_all();
}

BeatingNodes::Clock::time_point BeatingNodes::Silence(size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  Node& node = *nodes_[n];
  node.silenced = true;
  // Busy also covers a reboot under way or queued, so the node has no call open when this returns.
  changed_.wait(lock, [&node] { return !node.busy; });
  return node.last_answered;
}

bool BeatingNodes::AwaitBeats(uint64_t n, std::chrono::milliseconds deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // Both counts restart when the window is taken, which is why the target holds only within one
  // window.
  const auto ended = [this] { return window_.latency_ms.size() + window_.failed_calls; };
  const uint64_t target = ended() + n;
  return changed_.wait_for(lock, deadline, [&] { return ended() >= target; });
}

BeatWindow BeatingNodes::TakeWindow() {
  BeatWindow taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    std::swap(taken, window_);
  }
  // Sorted after the lock is released, so that a long window does not hold up the beats.
  std::sort(taken.latency_ms.begin(), taken.latency_ms.end());
  return taken;
}

}  // namespace dovex::orvo::testing
