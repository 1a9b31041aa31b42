#include "rpc/detail/io_lanes.h"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>

#include "rpc/detail/clock.h"
#include "rpc/detail/log.h"

namespace dovex::orvo::rpc::detail {

namespace {

// How often the watcher looks while a task runs in place, and how long a
// task may hold its lane before a standby thread takes the lane over.
constexpr auto kCheckEvery = std::chrono::milliseconds(1);
constexpr int64_t kHoldBoundUs = 1000;
// While tasks run in place but each is over by the time it looks, the
// watcher looks ever less often, down to this: with many calls in flight a
// few of them still run in place, and a check every millisecond cost more
// than the calls gained. A task that blocks is then handed on a little later.
constexpr auto kLongestCheckGap = std::chrono::milliseconds(8);
// How long without a task run in place before the watcher parks.
constexpr auto kQuietFor = std::chrono::milliseconds(100);
// A tenure's task start once the watcher took its lane.
constexpr int64_t kTakenOver = -1;

}  // namespace

// One owner's time on a lane; lives on the owner's stack.
struct IoLanes::Tenure {
  // MonotonicUs() when the task run in place began; 0 when none runs;
  // kTakenOver once the watcher handed the lane on.
  std::atomic<int64_t> task_since_us{0};
  bool lost = false;  // the owner's own note
};

struct IoLanes::Lane {
  using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

  explicit Lane(IoLanes* lanes) : owner(lanes), guard(boost::asio::make_work_guard(io)) {}

  IoLanes* owner;
  // Several threads run it while a lane changes hands: the default hint
  // keeps its locking.
  boost::asio::io_context io;
  WorkGuard guard;
  Tenure* tenure = nullptr;      // the current owner's, under mu_
  std::atomic<int> stuck{0};     // former owners still in their task
  std::atomic<bool> recent{false};  // a task ran in place since the last check
  alignas(64) std::atomic<int> calls{0};  // see CallsOf
};

namespace {

thread_local IoLanes::Lane* t_lane = nullptr;
thread_local IoLanes::Tenure* t_tenure = nullptr;

void NameThread(std::thread& t, const char* name) { pthread_setname_np(t.native_handle(), name); }

}  // namespace

IoLanes::IoLanes(int count, const char* name) : name_(name) {
  for (int i = 0; i < std::max(count, 1); ++i) lanes_.push_back(std::make_unique<Lane>(this));
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& lane : lanes_) {
    threads_.emplace_back([this, lane = lane.get()] { Serve(lane); });
    NameThread(threads_.back(), name_);
  }
  threads_.emplace_back([this] { Watch(); });
  NameThread(threads_.back(), "rpc_io_watch");
}

boost::asio::io_context& IoLanes::Next() {
  return lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()]->io;
}

std::vector<boost::asio::io_context*> IoLanes::All() {
  std::vector<boost::asio::io_context*> lanes;
  for (auto& lane : lanes_) lanes.push_back(&lane->io);
  return lanes;
}

std::atomic<int>* IoLanes::CallsOf(boost::asio::io_context& io) {
  for (auto& lane : lanes_) {
    if (&lane->io == &io) return &lane->calls;
  }
  return nullptr;
}

bool IoLanes::RunHere(boost::asio::io_context& io, Fn fn, void* arg) {
  Lane* lane = t_lane;
  Tenure* tenure = t_tenure;
  if (lane == nullptr || &lane->io != &io || tenure->lost ||
      lane->stuck.load(std::memory_order_acquire) != 0) {
    return false;
  }
  // Pairs with the watcher's parking: either it sees this task, or this
  // sees it parked and wakes it.
  tenure->task_since_us.store(MonotonicUs(), std::memory_order_seq_cst);
  lane->recent.store(true, std::memory_order_relaxed);
  if (lane->owner->watcher_parked_.load(std::memory_order_seq_cst)) lane->owner->WakeWatcher();
  try {
    fn(arg);
  } catch (const std::exception& e) {
    RPC_LOG(error) << "a task of the RPC layer threw: " << e.what();
  } catch (...) {
    RPC_LOG(error) << "a task of the RPC layer threw a non-standard exception";
  }
  if (tenure->task_since_us.exchange(0, std::memory_order_acq_rel) == kTakenOver) {
    tenure->lost = true;
    lane->stuck.fetch_sub(1, std::memory_order_release);
  }
  return true;
}

void IoLanes::Serve(Lane* lane) {
  for (;;) {
    Tenure tenure;
    {
      std::lock_guard<std::mutex> lock(mu_);
      lane->tenure = &tenure;
    }
    t_lane = lane;
    t_tenure = &tenure;
    while (!tenure.lost) {
      try {
        lane->io.run_one();
      } catch (const std::exception& e) {
        RPC_LOG(error) << "an I/O handler threw: " << e.what();
      }
    }
    t_lane = nullptr;
    t_tenure = nullptr;
    std::unique_lock<std::mutex> lock(mu_);
    ++standby_;
    standby_cv_.wait(lock, [this] { return !handovers_.empty(); });
    --standby_;
    lane = handovers_.back();
    handovers_.pop_back();
  }
}

void IoLanes::HandOverLocked(Lane* lane) {
  if (standby_ > static_cast<int>(handovers_.size())) {
    handovers_.push_back(lane);
    standby_cv_.notify_one();
    return;
  }
  threads_.emplace_back([this, lane] { Serve(lane); });
  NameThread(threads_.back(), name_);
}

void IoLanes::WakeWatcher() {
  std::lock_guard<std::mutex> lock(mu_);
  if (watcher_parked_.exchange(false)) watch_cv_.notify_one();
}

void IoLanes::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  std::chrono::milliseconds gap = kCheckEvery;
  std::chrono::milliseconds quiet{0};
  for (;;) {
    watch_cv_.wait_for(lock, gap);
    const int64_t now = MonotonicUs();
    bool recent = false;
    bool running = false;
    for (auto& owned : lanes_) {
      Lane* lane = owned.get();
      if (lane->recent.exchange(false, std::memory_order_relaxed)) recent = true;
      Tenure* tenure = lane->tenure;
      if (tenure == nullptr) continue;
      int64_t since = tenure->task_since_us.load(std::memory_order_acquire);
      if (since <= 0) continue;
      running = true;
      if (now - since < kHoldBoundUs) continue;
      // Counted before the owner can see the take-over and uncount it.
      lane->stuck.fetch_add(1, std::memory_order_acq_rel);
      if (!tenure->task_since_us.compare_exchange_strong(since, kTakenOver, std::memory_order_acq_rel)) {
        lane->stuck.fetch_sub(1, std::memory_order_acq_rel);
        continue;
      }
      lane->tenure = nullptr;
      HandOverLocked(lane);
    }
    if (running) {
      gap = kCheckEvery;
      quiet = std::chrono::milliseconds(0);
      continue;
    }
    if (recent) {
      gap = std::min(gap * 2, kLongestCheckGap);
      quiet = std::chrono::milliseconds(0);
      continue;
    }
    quiet += gap;
    if (quiet < kQuietFor) continue;
    // Nothing ran in place for a while: sleep until something does.
    watcher_parked_.store(true, std::memory_order_seq_cst);
    for (auto& lane : lanes_) {
      if (lane->tenure != nullptr && lane->tenure->task_since_us.load(std::memory_order_seq_cst) > 0) {
        running = true;
      }
    }
    if (running) {
      watcher_parked_.store(false);
    } else {
      watch_cv_.wait(lock, [this] { return !watcher_parked_.load(); });
    }
    gap = kCheckEvery;
    quiet = std::chrono::milliseconds(0);
  }
}

}  // namespace dovex::orvo::rpc::detail
