#pragma once

// Helpers for tests of threaded code: a latch and a polled condition, both
// with a deadline so that a broken test fails instead of hanging, and the
// calling thread's name.

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace dovex::orvo::testing {

inline constexpr std::chrono::seconds kTestDeadline{10};

// A flag that one thread sets and others wait for.
class Latch {
 public:
  void Set() {
    std::lock_guard<std::mutex> guard(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool IsSet() {
    std::lock_guard<std::mutex> guard(mu_);
    return set_;
  }
  // False when the deadline passed first.
  bool Wait(std::chrono::milliseconds deadline = kTestDeadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return set_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

// A counter that threads bump and others wait on.
class Counter {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> guard(mu_);
    value_ += n;
    cv_.notify_all();
  }
  int Get() {
    std::lock_guard<std::mutex> guard(mu_);
    return value_;
  }
  // False when the deadline passed before the count reached `n`.
  bool WaitFor(int n, std::chrono::milliseconds deadline = kTestDeadline) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, deadline, [&] { return value_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int value_ = 0;
};

// Polls `done` every millisecond until it holds; false when the deadline
// passed first. For conditions nothing signals.
inline bool PollUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds deadline = kTestDeadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The calling thread's name as the system holds it (at most 15 characters).
inline std::string ThisThreadName() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

}  // namespace dovex::orvo::testing
