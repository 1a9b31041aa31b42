#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace dovex::orvo::rpc::detail {

// Samples a growing value once a second (on the sampler thread, started on
// first use) and answers its average rate over the last `window_seconds`.
class RateSampler {
 public:
  RateSampler(std::function<double()> read, int window_seconds);
  // Stops sampling; no sample is taken once the destructor has returned.
  ~RateSampler();
  RateSampler(const RateSampler&) = delete;
  RateSampler& operator=(const RateSampler&) = delete;

  // Change per second between the oldest and the newest sample of the
  // window; 0 before the second sample.
  double Rate() const;
  int window_seconds() const { return window_seconds_; }

  // Called by the sampler thread.
  void TakeSample(int64_t now_ms);

 private:
  struct Sample {
    int64_t ms;
    double value;
  };

  const std::function<double()> read_;
  const int window_seconds_;
  mutable std::mutex mu_;
  std::deque<Sample> samples_;
};

}  // namespace dovex::orvo::rpc::detail
