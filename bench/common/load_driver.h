// Runs asynchronous operations with a fixed number in flight and sums up
// their throughput and latency, for the coordination benchmarks.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

namespace dovex::orvo::bench {

using Clock = std::chrono::steady_clock;

struct Figures {
  double ops_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
};

inline Figures Summarise(std::vector<double> latencies_us, Clock::duration elapsed) {
  Figures f;
  if (latencies_us.empty()) return f;
  std::sort(latencies_us.begin(), latencies_us.end());
  f.ops_per_sec = latencies_us.size() / std::chrono::duration<double>(elapsed).count();
  f.p50_us = latencies_us[latencies_us.size() / 2];
  f.p99_us = latencies_us[std::min(latencies_us.size() - 1, latencies_us.size() * 99 / 100)];
  return f;
}

// start(i, done) begins operation i and must call done() once when it
// completes, on any thread.
using Operation = std::function<void(int, std::function<void()>)>;

// Runs `total` operations with `in_flight` outstanding at any time.
inline Figures Drive(int total, int in_flight, const Operation& start) {
  std::vector<double> latencies(static_cast<size_t>(total));
  std::atomic<int> next{0};
  std::atomic<int> finished{0};
  std::mutex mutex;
  std::condition_variable all_done;
  std::function<void()> launch = [&] {
    const int i = next.fetch_add(1);
    if (i >= total) return;
    const auto begun = Clock::now();
    start(i, [&, i, begun] {
      latencies[static_cast<size_t>(i)] = std::chrono::duration<double, std::micro>(Clock::now() - begun).count();
      if (finished.fetch_add(1) + 1 == total) {
        std::lock_guard<std::mutex> lock(mutex);
        all_done.notify_all();
        return;
      }
      launch();
    });
  };
  const auto t0 = Clock::now();
  for (int k = 0; k < in_flight; ++k) launch();
  std::unique_lock<std::mutex> lock(mutex);
  all_done.wait(lock, [&] { return finished.load() == total; });
  return Summarise(std::move(latencies), Clock::now() - t0);
}

// The median of `rounds` runs by throughput.
inline Figures MedianOf(int rounds, const std::function<Figures()>& run) {
  std::vector<Figures> all;
  for (int r = 0; r < rounds; ++r) all.push_back(run());
  std::sort(all.begin(), all.end(), [](const Figures& x, const Figures& y) { return x.ops_per_sec < y.ops_per_sec; });
  return all[all.size() / 2];
}

}  // namespace dovex::orvo::bench
