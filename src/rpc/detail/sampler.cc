#include "rpc/detail/sampler.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <vector>

#include "rpc/detail/clock.h"

namespace dovex::orvo::rpc::detail {

namespace {

class SamplerThread {
 public:
  static SamplerThread& Get() {
    static SamplerThread* thread = new SamplerThread();  // runs until exit
    return *thread;
  }
  void Add(RateSampler* s) {
    std::lock_guard<std::mutex> lock(mu_);
    samplers_.push_back(s);
  }
  void Remove(RateSampler* s) {
    std::lock_guard<std::mutex> lock(mu_);
    samplers_.erase(std::remove(samplers_.begin(), samplers_.end(), s), samplers_.end());
  }

 private:
  SamplerThread() {
    std::thread t([this] { Loop(); });
    pthread_setname_np(t.native_handle(), "rpc_sampler");
    t.detach();
  }
  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      const int64_t now = MonotonicMs();
      for (RateSampler* s : samplers_) s->TakeSample(now);
      cv_.wait_for(lock, std::chrono::seconds(1));
    }
  }

  std::mutex mu_;  // held while sampling, so Remove waits for a sample in progress
  std::condition_variable cv_;
  std::vector<RateSampler*> samplers_;
};

}  // namespace

RateSampler::RateSampler(std::function<double()> read, int window_seconds)
    : read_(std::move(read)), window_seconds_(std::max(1, window_seconds)) {
  SamplerThread::Get().Add(this);
}

RateSampler::~RateSampler() { SamplerThread::Get().Remove(this); }

void RateSampler::TakeSample(int64_t now_ms) {
  const double value = read_();
  std::lock_guard<std::mutex> lock(mu_);
  samples_.push_back(Sample{now_ms, value});
  while (samples_.size() > 1 && now_ms - samples_.front().ms > int64_t(window_seconds_) * 1000) {
    samples_.pop_front();
  }
}

double RateSampler::Rate() const {
  // Between samples only: a live reading a moment after a young window's
  // only sample would turn a few events into a large rate.
  std::lock_guard<std::mutex> lock(mu_);
  if (samples_.size() < 2) return 0;
  const Sample& oldest = samples_.front();
  const Sample& newest = samples_.back();
  if (newest.ms <= oldest.ms) return 0;
  return (newest.value - oldest.value) * 1000.0 / double(newest.ms - oldest.ms);
}

}  // namespace dovex::orvo::rpc::detail
