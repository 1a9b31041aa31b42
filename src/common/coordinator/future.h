// One-shot futures of the coordination library. A backend keeps the Promise
// and completes it, usually on a component's completion thread; the caller
// blocks in Future::Get or registers one callback with Future::Then.
//
// Misuse throws std::runtime_error with fixed texts: "Invalid Future." (no
// state), "Result of Future retrieved already." (second Get on one state),
// "Broken promise" (the promise went away unset). An operation's own failure
// travels inside the result record, never as an exception.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace dovex::orvo::common::coordinator::future {

template <typename T>
class Future;

template <typename T>
class FutureState {
 public:
  FutureState() = default;
  FutureState(const FutureState&) = delete;
  FutureState& operator=(const FutureState&) = delete;

  // Completes with the value unless the state was completed before. A
  // registered continuation runs on this thread, outside the lock, before
  // waiters in Get wake up.
  void SetResult(const T& value) { Complete([&] { result_ = value; }, kSet); }
  void SetResult(T&& value) { Complete([&] { result_ = std::move(value); }, kSet); }
  // Completes without a value unless the state was completed before.
  void BreakPromise() {
    Complete([] {}, kBroken);
  }

 private:
  friend class Future<T>;
  enum Status { kPending = 0, kSet = 1, kBroken = 2 };

  template <typename Store>
  void Complete(Store store, int status) {
    std::call_once(once_, [&] {
      std::function<void()> continuation;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        store();
        status_ = status;
        continuation.swap(continuation_);
      }
      if (continuation) continuation();
      cv_.notify_all();
    });
  }

  int status_ = kPending;
  std::atomic<bool> retrieved_{false};
  std::once_flag once_;
  T result_{};
  std::function<void()> continuation_;
  std::mutex mutex_;
  std::condition_variable cv_;
};

template <typename T>
class Future {
 public:
  Future() = default;
  explicit Future(std::shared_ptr<FutureState<T>> state) : state_(std::move(state)) {}

  bool Valid() const { return state_ != nullptr; }

  // Blocks until the state is completed and returns a copy of the result; the
  // result can be taken once per state, whichever copy of the future asks.
  T Get() {
    if (!state_) throw std::runtime_error("Invalid Future.");
    std::unique_lock<std::mutex> lock(state_->mutex_);
    state_->cv_.wait(lock, [this] { return state_->status_ != FutureState<T>::kPending; });
    bool expected = false;
    if (!state_->retrieved_.compare_exchange_strong(expected, true)) {
      throw std::runtime_error("Result of Future retrieved already.");
    }
    if (state_->status_ == FutureState<T>::kBroken) throw std::runtime_error("Broken promise");
    return state_->result_;
  }

  // Registers the one callback of the state. On a completed state (set or
  // broken) it runs at once on this thread, before Then returns; otherwise it
  // runs on the completing thread. A second callback on a pending state is
  // dropped. Nothing happens on an invalid future.
  Future& Then(std::function<void(Future<T>)> callback) {
    if (!state_) return *this;
    std::unique_lock<std::mutex> lock(state_->mutex_);
    if (state_->status_ != FutureState<T>::kPending) {
      lock.unlock();
      callback(*this);
      return *this;
    }
    if (state_->continuation_) return *this;
    std::weak_ptr<FutureState<T>> weak = state_;
    state_->continuation_ = [weak, callback = std::move(callback)] {
      if (auto state = weak.lock()) callback(Future<T>(std::move(state)));
    };
    return *this;
  }

 private:
  std::shared_ptr<FutureState<T>> state_;
};

// The producing side. One holder at a time; destroying a promise that was never
// completed breaks it, so no waiter stays blocked.
template <typename T>
class Promise {
 public:
  Promise() : state_(std::make_shared<FutureState<T>>()) {}
  Promise(const Promise&) = delete;
  Promise& operator=(const Promise&) = delete;
  Promise(Promise&&) noexcept = default;
  Promise& operator=(Promise&& other) noexcept {
    if (this != &other) {
      if (state_) state_->BreakPromise();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Promise() {
    if (state_) state_->BreakPromise();
  }

  Future<T> GetFuture() const { return Future<T>(state_); }
  void SetResult(const T& value) { state_->SetResult(value); }
  void SetResult(T&& value) { state_->SetResult(std::move(value)); }

 private:
  std::shared_ptr<FutureState<T>> state_;
};

// A future that is already complete with value.
template <typename T>
Future<T> MakeReadyFuture(T value) {
  Promise<T> promise;
  promise.SetResult(std::move(value));
  return promise.GetFuture();
}

}  // namespace dovex::orvo::common::coordinator::future
