/*
 * A background thread copies the session map into one batch under the mutex, sends it with the
 * mutex released, then sleeps for the period. Add and Silence edit the map, so a change shows from
 * the next batch built.
 */
#include "heartbeat_loop.h"

#include "quarnel.pb.h"
#include "storage_node_client.h"

namespace dovex::orvo::testing {

// thread_ is declared last, so Run starts only once the client, the sessions, the mutex and the
// stop flag exist.
HeartbeatLoop::HeartbeatLoop(const std::string& address, std::map<uint32_t, uint64_t> sessions,
                             std::chrono::milliseconds period, bool report_sizes)
    : node_(std::make_unique<StorageNodeClient>(address)),
      period_(period),
      report_sizes_(report_sizes),
      sessions_(std::move(sessions)),
      thread_([this] { Run(); }) {}

// Run looks at the flag once a round, so the join may wait out an RPC and a whole period.
HeartbeatLoop::~HeartbeatLoop() {
  stop_ = true;
  thread_.join();
}

void HeartbeatLoop::Add(uint32_t disk, uint64_t session) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_[disk] = session;
}

void HeartbeatLoop::Silence(uint32_t disk) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(disk);
}

void HeartbeatLoop::Run() {
  while (!stop_) {
    ::store::BatchHeartbeatRequest batch;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& [disk, session] : sessions_) {
        ::store::HeartbeatRequest* beat = batch.add_req();
        *beat = StorageNodeClient::Beat(disk, session, 1);
        if (report_sizes_) {
          beat->mutable_disk_info()->set_total_size(100ull << 30);
          beat->mutable_disk_info()->set_used_size(1ull << 30);
        }
      }
    }
    ::store::BatchHeartbeatAck ack;
    if (batch.req_size() > 0) node_->Heartbeat(batch, &ack);
    std::this_thread::sleep_for(period_);
  }
}

}  // namespace dovex::orvo::testing
