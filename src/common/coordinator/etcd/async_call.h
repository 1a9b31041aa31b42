// What the etcd components share to issue their gRPC calls asynchronously:
// a call window (stub, completion queue, call ids, calls in flight), the call
// record, the response holder of a unary call, and the completion loop.
//
// Every operation queued on a window's completion queue carries its call id as
// the tag. The completion loop takes the call out of the table and runs its
// callback (ok true) or fail_callback (ok false) on the component's completion
// thread, one at a time, unless the component hands it elsewhere.
#pragma once

#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/async_unary_call.h>
#include <grpcpp/support/status.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <libcuckoo/cuckoohash_map.hh>

#include "common/coordinator/error.h"
#include "common/coordinator/future.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

struct AsyncCall {
  grpc::ClientContext context;          // deadline and token of a unary call
  std::function<void()> callback;       // the event arrived with ok true
  std::function<void()> fail_callback;  // the event arrived with ok false
  std::unique_ptr<grpc::Alarm> alarm;   // set for a task delayed by RunAfter
};

// Response holder of one unary call. Releasing the last reference without a
// result breaks the promise, so no caller stays blocked.
template <typename Response, typename Result>
struct AsyncResponse {
  std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader;
  grpc::Status status;
  Response response;
  future::Promise<Result> promise;
};

inline void* CallTag(uint64_t call_id) { return reinterpret_cast<void*>(call_id); }
inline uint64_t CallId(void* tag) { return reinterpret_cast<uintptr_t>(tag); }

// A result that carries only error, every other field at its default.
template <typename Result>
Result FailedWith(Error error) {
  Result result;
  result.error = std::move(error);
  return result;
}

// The deadline of a unary call sent now: 15 seconds on the real-time clock.
inline std::chrono::system_clock::time_point UnaryCallDeadline() {
  return std::chrono::system_clock::now() + std::chrono::seconds(15);
}

// Pause before the attempt after attempt n (0 for the first): a few
// milliseconds, doubling up to one second.
inline std::chrono::milliseconds RetryBackoff(int attempt) {
  const int shift = std::min(attempt, 8);
  return std::chrono::milliseconds(std::min(1000, 4 << shift));
}

template <typename Stub>
class AsyncCallWindow {
 public:
  // stub may be null for a component that starts its calls elsewhere.
  explicit AsyncCallWindow(std::unique_ptr<Stub> stub) : stub_(std::move(stub)), calls_(1024) {}
  AsyncCallWindow(const AsyncCallWindow&) = delete;
  AsyncCallWindow& operator=(const AsyncCallWindow&) = delete;

  Stub* stub() const { return stub_.get(); }
  grpc::CompletionQueue* cq() { return &cq_; }

  // A new registered call; its id goes to *call_id. Ids start at 1 and are
  // never reused.
  std::shared_ptr<AsyncCall> CreateCall(uint64_t* call_id) {
    const uint64_t id = next_call_id_.fetch_add(1);
    auto call = std::make_shared<AsyncCall>();
    if (!calls_.insert(id, call)) {
      COORD_LOG(error) << "call is:" << id << ",already exist.";
    }
    *call_id = id;
    return call;
  }

  // Takes the call with id out of the table; false when there was none.
  bool RemoveCall(uint64_t call_id, std::shared_ptr<AsyncCall>* call) {
    bool found = false;
    calls_.erase_fn(call_id, [&](std::shared_ptr<AsyncCall>& registered) {
      *call = registered;
      found = true;
      return true;
    });
    return found;
  }

  // Forgets a call that its operation gave up before starting it.
  void EraseCall(uint64_t call_id) { calls_.erase(call_id); }

  // Cancels the context of every call still in the table, so that unary calls
  // in flight complete at once with CANCELLED instead of waiting for etcd. A
  // component's destructor calls it before Close.
  void CancelAll() {
    std::vector<std::shared_ptr<AsyncCall>> live;
    {
      auto table = calls_.lock_table();
      for (auto& entry : table) live.push_back(entry.second);
    }
    for (auto& call : live) call->context.TryCancel();
  }

  // True once Close has taken effect: no operation may start any more.
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // Runs task on the completion thread after delay. Call it only from the
  // completion thread; once the window is closed the task runs at once.
  void RunAfter(std::chrono::milliseconds delay, std::function<void()> task) {
    if (closed()) {
      task();
      return;
    }
    uint64_t id = 0;
    auto call = CreateCall(&id);
    call->callback = task;
    call->fail_callback = std::move(task);  // cancelled by Close
    call->alarm = std::make_unique<grpc::Alarm>();
    call->alarm->Set(&cq_, std::chrono::system_clock::now() + delay, CallTag(id));
  }

  // Starts the shutdown of the completion queue from its own thread: marks the
  // window closed, cancels pending delays and shuts the queue down. Events of
  // operations already started are still delivered; the completion loop ends
  // when the queue is drained. Call once, then join the completion thread.
  void Close() {
    uint64_t id = 0;
    auto call = CreateCall(&id);
    call->callback = [this] {
      closed_.store(true, std::memory_order_release);
      std::vector<std::shared_ptr<AsyncCall>> delayed;
      {
        auto table = calls_.lock_table();
        for (auto& entry : table) {
          if (entry.second->alarm) delayed.push_back(entry.second);
        }
      }
      for (auto& c : delayed) c->alarm->Cancel();
      cq_.Shutdown();
    };
    call->alarm = std::make_unique<grpc::Alarm>();
    call->alarm->Set(&cq_, std::chrono::system_clock::now(), CallTag(id));
  }

 private:
  std::unique_ptr<Stub> stub_;
  grpc::CompletionQueue cq_;
  std::atomic<uint64_t> next_call_id_{1};
  libcuckoo::cuckoohash_map<uint64_t, std::shared_ptr<AsyncCall>> calls_;
  std::atomic<bool> closed_{false};
};

// The completion loop of a component: runs until the queue is shut down and
// drained. Each event's callback (ok true) or fail_callback (ok false) runs as
// a task that dispatch(task) must run exactly once, on this thread or
// elsewhere; the overload without dispatch runs it here.
template <typename Stub, typename Dispatch>
void RunCompletionLoop(AsyncCallWindow<Stub>* window, const char* component, Dispatch dispatch) {
  void* tag = nullptr;
  bool ok = false;
  while (window->cq()->Next(&tag, &ok)) {
    const uint64_t id = CallId(tag);
    COORD_LOG(trace) << component << " cq received. call_id:" << id << ",ok:" << ok;
    std::shared_ptr<AsyncCall> call;
    if (!window->RemoveCall(id, &call) || !call) continue;
    dispatch([call = std::move(call), ok, id] {
      auto& run = ok ? call->callback : call->fail_callback;
      if (!run) {
        COORD_LOG(error) << ",ok:" << ok << "call_id:" << id << ",no callback.";
        ORVO_ASSERT(run && "no callback");
        return;
      }
      run();
    });
  }
}

template <typename Stub>
void RunCompletionLoop(AsyncCallWindow<Stub>* window, const char* component) {
  RunCompletionLoop(window, component, [](auto&& task) { task(); });
}

// Re-issues a failed operation after RetryBackoff(attempt), on the window's
// completion thread, and forwards the new attempt's result to holder's
// promise; when `abandoned()` holds by then (the component is closing),
// holder completes with at_hand instead. A broken new attempt leaves the
// caller's promise to break with holder.
template <typename Window, typename Holder, typename Result, typename Abandoned, typename Reissue>
void RetryAfterBackoff(Window* window, int attempt, std::shared_ptr<Holder> holder, Result at_hand,
                       Abandoned abandoned, Reissue reissue) {
  window->RunAfter(RetryBackoff(attempt), [holder, at_hand, abandoned, reissue]() {
    if (abandoned()) {
      holder->promise.SetResult(at_hand);
      return;
    }
    reissue().Then([holder](future::Future<Result> next) {
      try {
        holder->promise.SetResult(next.Get());
      } catch (const std::exception&) {
      }
    });
  });
}

}  // namespace dovex::orvo::common::coordinator::etcd
