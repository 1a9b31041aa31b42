// The PG command layer's and the bandwidth account's stand-ins for the
// benchmarks of the PG layer: agents that end every command with success at
// once, and an account that admits every charge and counts what is held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "store/master/quarnel/pg_management/pg_command_layer.h"
#include "store/master/quarnel/pg_management/pg_type.h"
#include "store/master/quarnel/pg_management/recovery_throttle.h"

namespace dovex::orvo::bench {

// The agents: every command succeeds at once, answered on a thread of its
// own as the PG command layer answers on its command thread.
class InstantAgents : public store::qn::PGCommandLayer {
 public:
  using SafePGInfo = store::qn::SafePGInfo;
  using PGCommandCallback = store::qn::PGCommandCallback;

  InstantAgents() : thread_([this] { Run(); }) {}
  ~InstantAgents() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool Init() override { return true; }
  void SealPG(const SafePGInfo& pg, PGCommandCallback cb) override { Answer(pg, std::move(cb)); }
  void ForceSealPG(const SafePGInfo& pg, PGCommandCallback cb) override {
    Answer(pg, std::move(cb));
  }
  void MigrationSealPG(const SafePGInfo& pg, PGCommandCallback cb) override {
    Answer(pg, std::move(cb));
  }
  void RecoverPG(const SafePGInfo& pg, PGCommandCallback cb) override { Answer(pg, std::move(cb)); }
  void BackfillPG(const SafePGInfo& pg, PGCommandCallback cb) override {
    Answer(pg, std::move(cb));
  }
  void MigrationPG(const SafePGInfo& pg, PGCommandCallback cb) override {
    Answer(pg, std::move(cb));
  }
  void RecoverCheck(const SafePGInfo& pg, PGCommandCallback cb) override {
    Answer(pg, std::move(cb));
  }
  void MigrationCheck(const SafePGInfo& pg, PGCommandCallback cb) override {
    Answer(pg, std::move(cb));
  }
  // The benchmark plans no scrub, so no PG reaches a scrub state that asks.
  void SubmitScrubPG(uint32_t) override {}
  void SubmitRepairPGChunks(uint32_t) override {}
  void ScrubCmdCtxDelAsync(uint32_t) override {}
  size_t answered() const { return answered_.load(); }

 private:
  void Answer(const SafePGInfo& pg, PGCommandCallback cb) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.emplace_back(pg, std::move(cb));
    }
    cv_.notify_one();
  }
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto [pg, cb] = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      cb(false, 0, pg);
      ++answered_;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<SafePGInfo, PGCommandCallback>> queue_;
  bool stop_ = false;
  std::atomic<size_t> answered_{0};
  std::thread thread_;
};

// The recovery bandwidth account: admits everything, counts what is held.
class CountingThrottle : public store::qn::RecoveryThrottle {
 public:
  bool ThrottleApply(const std::vector<uint32_t>&, const std::vector<uint32_t>&,
                     uint64_t bw) override {
    held_ += bw;
    return true;
  }
  void ThrottleReturn(const std::vector<uint32_t>&, const std::vector<uint32_t>&,
                      uint64_t bw) override {
    held_ -= bw;
  }
  int64_t held() const { return held_.load(); }

 private:
  std::atomic<int64_t> held_{0};
};

}  // namespace dovex::orvo::bench
