/*
 * Keeps a fixed set of calls going against one master and counts how they end. Start sends each
 * call once, and from then on its completion drives it: Answered counts the result and either
 * fires the call again at once or parks it in to_retry_ for the retry thread. mu_ guards the
 * counts, the queue, running_ and outstanding_, the number of calls Stop must still see come to
 * rest.
 */
#include "cluster_info_flood.h"

#include <google/protobuf/stubs/callback.h>

#include "quarnel.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/errors.h"

namespace dovex::orvo::testing {

// One call slot, sent again and again; it is its own completion.
struct ClusterInfoFlood::Call : google::protobuf::Closure {
  void Run() override { owner->Answered(this); }
  ClusterInfoFlood* owner = nullptr;
  rpc::Channel* channel = nullptr;
  rpc::Controller cntl;
  ::store::ClusterInfoRequest request;
  ::store::ClusterInfoResponse response;
};

ClusterInfoFlood::ClusterInfoFlood(const std::string& master, Options options)
    : options_(options) {
  for (int c = 0; c < options_.connections; ++c) {
    rpc::ChannelOptions channel_options;
    channel_options.timeout_ms = options_.timeout_ms;
    channel_options.connect_timeout_ms = 5000;
    // No retry inside the channel: a failed attempt goes to Answered, which counts it and leaves
    // the pacing to the retry thread.
    channel_options.max_retry = 0;
    channel_options.connection_type = rpc::CONNECTION_TYPE_SINGLE;
    // A group per channel: a connection of its own.
    channel_options.connection_group = "cluster-info-flood-" + std::to_string(c);
    auto channel = std::make_unique<rpc::Channel>();
    channel->Init(master.c_str(), &channel_options);
    channels_.push_back(std::move(channel));
  }
  for (int i = 0; i < options_.in_flight; ++i) {
    auto call = std::make_unique<Call>();
    call->owner = this;
    // Dealt round robin: the default 40960 calls over 64 channels put 640 on each connection,
    // under the 1,024 a server reads at a time. The modulo needs at least one connection.
    call->channel = channels_[static_cast<size_t>(i) % channels_.size()].get();
    calls_.push_back(std::move(call));
  }
}

ClusterInfoFlood::~ClusterInfoFlood() { Stop(); }

void ClusterInfoFlood::Start() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_) return;
    running_ = true;
    // Set before the first Fire, since answers can come while later calls are still being sent.
    outstanding_ = calls_.size();
  }
  retries_ = std::thread([this] { RunRetries(); });
  for (auto& call : calls_) Fire(call.get());
}

void ClusterInfoFlood::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!running_) return;
    running_ = false;
  }
  changed_.notify_all();
  // The retry thread must end first: on its way out it takes the parked calls, which no answer
  // will count down, off outstanding_.
  retries_.join();
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait(lock, [this] { return outstanding_ == 0; });
}

void ClusterInfoFlood::Fire(Call* call) {
  call->cntl.Reset();
  call->response.Clear();
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_.fired;
  }
  ::store::QuarnelService_Stub(call->channel)
      .DealClusterInfoRequest(&call->cntl, &call->request, &call->response, call);
}

void ClusterInfoFlood::Answered(Call* call) {
  const bool ran = !call->cntl.Failed() && call->response.r() == 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ran) {
      ++counts_.ran;
    } else if (call->cntl.ErrorCode() == rpc::ELIMIT) {
      ++counts_.busy;
      changed_.notify_all();  // for WaitForBusy
    } else {
      ++counts_.failed;
      if (counts_.first_failure.empty()) {
        counts_.first_failure = call->cntl.Failed()
                                    ? call->cntl.ErrorText()
                                    : "r = " + std::to_string(call->response.r());
      }
    }
    if (!running_) {
      --outstanding_;
      // Notified under the lock, so that Stop cannot see 0 and let the object be destroyed while
      // changed_ is still in use here.
      changed_.notify_all();
      return;
    }
    if (!ran) {
      to_retry_.push_back(call);
      return;
    }
  }
  // Outside the lock, as Fire takes mu_ itself.
  Fire(call);
}

void ClusterInfoFlood::RunRetries() {
  std::unique_lock<std::mutex> lock(mu_);
  while (running_) {
    changed_.wait_for(lock, options_.retry_pause, [this] { return !running_; });
    if (!running_) break;
    std::deque<Call*> due;
    // Taken as one batch: a call that fails again while the batch is being sent waits for the next
    // pause.
    due.swap(to_retry_);
    lock.unlock();
    for (Call* call : due) Fire(call);
    lock.lock();
  }
  outstanding_ -= to_retry_.size();
  to_retry_.clear();
  changed_.notify_all();
}

ClusterInfoFlood::Counts ClusterInfoFlood::counts() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

bool ClusterInfoFlood::WaitForBusy(uint64_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, deadline, [&] { return counts_.busy >= n; });
}

}  // namespace dovex::orvo::testing
