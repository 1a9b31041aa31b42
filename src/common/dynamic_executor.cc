#include "common/dynamic_executor.h"

#include <immintrin.h>
#include <pthread.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/stacktrace.hpp>
#include <fmt/format.h>

#include "common/block_recycler.h"
#include "common/perf_clock.h"
#include "common/spin_wait.h"
#include "orvo_log.h"

namespace dovex::orvo::common {

namespace {

constexpr size_t kPreallocatedSpareIds = 128;
constexpr uint64_t kSlowTaskMs = 800;
constexpr auto kManagerPeriod = std::chrono::seconds(1);
constexpr auto kSpareIdleLife = std::chrono::seconds(60);

void NameThisThread(const std::string& name) {
  // Names longer than the platform's 15 characters are refused; ignored.
  pthread_setname_np(pthread_self(), name.c_str());
  COMMON_LOG(info) << name << " start";
}

std::string_view BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

struct DynamicExecutor::Task {
  std::atomic<Task*> next{nullptr};  // the task queue's link
  std::function<void()> func;
  std::string_view file;  // the submitter's literal
  int32_t line = 0;
  std::unique_ptr<boost::stacktrace::stacktrace> stack;  // only when file is empty

  // Submitters allocate tasks and the executor's threads free them: their
  // memory is recycled between threads in batches, so a steady load
  // allocates nothing.
  static void* operator new(size_t size);
  static void operator delete(void* task, size_t size);
};

void* DynamicExecutor::Task::operator new(size_t size) {
  return BlockRecycler<sizeof(Task), alignof(Task)>::Allocate(size);
}

void DynamicExecutor::Task::operator delete(void* task, size_t size) {
  BlockRecycler<sizeof(Task), alignof(Task)>::Free(task, size);
}

std::atomic<uint32_t> DynamicExecutor::s_index_{0};

// ---- options -------------------------------------------------------------

void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* _options, unsigned hardware_threads) {
  ORVO_ASSERT(_options);
  const uint32_t cap = std::min(hardware_threads, 64u);
  if (_options->min_threads == 0 || _options->min_threads > cap) {
    _options->min_threads = 2;
  }
  if (_options->max_threads == 0 || _options->max_threads > cap) {
    _options->max_threads = cap;
  }
  if (_options->max_threads < _options->min_threads) {
    _options->max_threads = _options->min_threads;
  }
}

void NormalizeDynamicExecutorOptions(DynamicExecutorOptions* _options) {
  NormalizeDynamicExecutorOptions(_options, std::thread::hardware_concurrency());
}

DynamicExecutorOptions MinMaxDynamicExecutorOptions(unsigned min, unsigned max) {
  DynamicExecutorOptions options{min, max};
  NormalizeDynamicExecutorOptions(&options);
  return options;
}

DynamicExecutorOptions DefaultDynamicExecutorOptions() { return MinMaxDynamicExecutorOptions(0, 0); }

DynamicExecutorOptions FixedSizeExecutorOptions(unsigned n) { return MinMaxDynamicExecutorOptions(n, n); }

std::unique_ptr<Executor> NewDefaultExecutor() {
  return std::make_unique<DynamicExecutor>(DefaultDynamicExecutorOptions());
}

std::unique_ptr<Executor> NewFixedSizeExecutor(unsigned n) {
  return std::make_unique<DynamicExecutor>(FixedSizeExecutorOptions(n));
}

std::unique_ptr<Executor> NewDynamicExecutor(unsigned min, unsigned max) {
  return std::make_unique<DynamicExecutor>(MinMaxDynamicExecutorOptions(min, max));
}

// ---- life cycle ----------------------------------------------------------

DynamicExecutor::DynamicExecutor(DynamicExecutorOptions options)
    : options_(options),
      tasks_(std::make_unique<TaskQueue>()),
      exited_spares_(kPreallocatedSpareIds) {}

DynamicExecutor::~DynamicExecutor() {
  Join();
  while (Task* task = tasks_->Pop()) {
    delete task;
  }
}

int DynamicExecutor::Start() {
  if (started_) {
    return 0;
  }
  ORVO_ASSERT(consumer_count_.load(std::memory_order_relaxed) == 0);
  started_ = true;
  stopped_.store(false);
  if (options_.min_threads < options_.max_threads) {
    threads_.emplace_back(&DynamicExecutor::ManageRoutine, this);
    for (uint32_t i = 1; i < options_.min_threads; ++i) {
      threads_.emplace_back(&DynamicExecutor::ConsumeRoutine, this);
    }
  } else {
    for (uint32_t i = 0; i < options_.min_threads; ++i) {
      threads_.emplace_back(&DynamicExecutor::ConsumeRoutine, this);
    }
  }
  return 0;
}

void DynamicExecutor::Stop() {
  {
    // Exclusive, so that no waiting thread is between its test of stopped_
    // and its wait when the notification comes.
    std::lock_guard<SharedSpinLock> hold(lock_);
    stopped_.store(true);
  }
  cond_.notify_all();
}

void DynamicExecutor::Join() {
  Stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) {
      thread.join();
    }
  }
  threads_.clear();
  consumer_count_.store(0);
  spare_count_.store(0);
}

// ---- tasks ---------------------------------------------------------------

bool DynamicExecutor::DoExecute(const std::string_view& file, int line, std::function<void()>&& func) {
  if (stopped_.load(std::memory_order_acquire)) {
    return false;
  }
  Task* task = GetTask();
  task->func = std::move(func);
  task->file = file;
  task->line = line;
  if (file.empty()) {
    task->stack = std::make_unique<boost::stacktrace::stacktrace>();
  }
  if (!ProduceOne(task)) {
    func = std::move(task->func);
    PutTask(task);
    return false;
  }
  return true;
}

DynamicExecutor::Task* DynamicExecutor::GetTask() { return new Task(); }

bool DynamicExecutor::ProduceOne(Task* task) {
  // Counted before the test of stopped_: a thread that has seen the stop
  // drains the queue until no counted task is left (DrainAfterStop), so a
  // task that passes the test is run, and one that does not is given back.
  // The same count tells a thread about to sleep that work is on its way.
  submitted_count_.fetch_add(1);
  if (stopped_.load()) {
    submitted_count_.fetch_sub(1);
    return false;
  }
  tasks_->Push(task);
  // A thread that is awake and between tasks will find this one; otherwise a
  // sleeper must come, even when every other thread is busy.
  // idle_count_ first: under load nobody sleeps, and that line stays quiet.
  if (idle_count_.load() > 0 && searching_count_.load() == 0) {
    WakeOne();
  }
  return true;
}

DynamicExecutor::Task* DynamicExecutor::PopTask() {
  // Held for a few loads and stores; a thread that finds it taken looks
  // again, and yields after a while in case its holder was preempted.
  for (int tries = 0; pop_lock_.load(std::memory_order_relaxed) ||
                      pop_lock_.exchange(true, std::memory_order_acquire);
       ++tries) {
    if (tries < 64) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  Task* task = tasks_->Pop();
  pop_lock_.store(false, std::memory_order_release);
  return task;
}

bool DynamicExecutor::ConsumeOne() {
  Task* task = PopTask();
  if (task == nullptr) {
    return false;
  }
  taken_count_.fetch_add(1);
  // This thread goes busy. When it was the last one looking at the queue and
  // more tasks wait, a sleeper takes over the queue.
  if (searching_count_.fetch_sub(1) == 1 && idle_count_.load() > 0 && PendingCount() > 0) {
    WakeOne();
  }
  RunTask(task);
  searching_count_.fetch_add(1);
  return true;
}

void DynamicExecutor::RunTask(Task* task) {
  const uint64_t start_ms = PerfClock::FioNow() / 1'000'000;
  task->func();
  const uint64_t end_ms = PerfClock::FioNow() / 1'000'000;
  const uint64_t elapsed = end_ms - start_ms;
  if (elapsed > kSlowTaskMs) {
    COMMON_LOG(warning) << "task cost " << elapsed << "ms!";
    if (!task->file.empty()) {
      COMMON_LOG(warning) << "source: " << BaseName(task->file) << ":" << task->line;
    } else if (task->stack) {
      COMMON_LOG(warning) << "stack:\n" << boost::stacktrace::to_string(*task->stack);
    }
  }
  PutTask(task);
}

void DynamicExecutor::PutTask(Task* task) {
  ORVO_ASSERT(task);
  delete task;
}

// ---- waiting and waking --------------------------------------------------

bool DynamicExecutor::Idle(Role role) {
  const bool manager = role == Role::kManager;
  auto ready = [&] {
    return PendingCount() > 0 || stopped_.load() || (manager && !exited_spares_.empty());
  };
  std::chrono::steady_clock::time_point deadline;
  if (role != Role::kConsumer) {
    deadline = std::chrono::steady_clock::now() + (manager ? kManagerPeriod : kSpareIdleLife);
  }
  bool timed_out = false;
  searching_count_.fetch_sub(1);
  {
    SharedLock<SharedSpinLock> hold(lock_);
    // Counted before the test: a submitter that does not see this thread
    // idle has queued its task before the test below looks.
    idle_count_.fetch_add(1);
    while (!ready()) {
      if (role == Role::kConsumer) {
        cond_.wait(hold);
      } else if (cond_.wait_until(hold, deadline) == std::cv_status::timeout) {
        timed_out = !ready();
        break;
      }
    }
    searching_count_.fetch_add(1);
    idle_count_.fetch_sub(1);
  }
  return !(timed_out && role == Role::kSpare);
}

void DynamicExecutor::DrainAfterStop() {
  // A counted task may still be on its way into the queue.
  while (PendingCount() > 0) {
    if (!ConsumeOne()) {
      std::this_thread::yield();
    }
  }
}

int64_t DynamicExecutor::PendingCount() const {
  // Taken first: a task counted as submitted by the time of the second read
  // is then never missed, so this is never below the true count at that time.
  const int64_t taken = taken_count_.load();
  return submitted_count_.load() - taken;
}

bool DynamicExecutor::SpinForTask() {
  // Still counted as searching: submitters wake nobody meanwhile.
  return SpinUntil([this] {
    return PendingCount() > 0 || stopped_.load(std::memory_order_relaxed);
  });
}

void DynamicExecutor::WakeOne() {
  // Taking the lock exclusively waits out every thread between its test and
  // its wait, so the notification cannot fall in between.
  { std::lock_guard<SharedSpinLock> hold(lock_); }
  cond_.notify_one();
}

// ---- threads -------------------------------------------------------------

void DynamicExecutor::ServeQueue(Role role, SpareLifeCycle* life) {
  searching_count_.fetch_add(1);
  for (;;) {
    while (ConsumeOne()) {
      if (role == Role::kManager) MaybeStartSpare(life);
    }
    if (role == Role::kManager) JoinRetiredSpares(life);
    if (stopped_.load()) {
      DrainAfterStop();
      break;
    }
    if (!SpinForTask() && !Idle(role)) {
      break;
    }
  }
  searching_count_.fetch_sub(1);
}

void DynamicExecutor::ConsumeRoutine() {
  const int32_t ordinal = consumer_count_.fetch_add(1) + 1;
  const uint32_t index = s_index_.fetch_add(1) + 1;
  NameThisThread(fmt::format("exec-{}:{}", ordinal, index));
  ServeQueue(Role::kConsumer, nullptr);
  consumer_count_.fetch_sub(1);
}

void DynamicExecutor::ManageRoutine() {
  const uint32_t index = s_index_.fetch_add(1) + 1;
  NameThisThread(fmt::format("exec-mgr:{}", index));
  SpareLifeCycle life;
  consumer_count_.fetch_add(1);
  ServeQueue(Role::kManager, &life);
  consumer_count_.fetch_sub(1);
  // `life` joins the spares, which drain the queue before they end.
}

void DynamicExecutor::SpareRoutine(int32_t ordinal) {
  const uint32_t index = s_index_.fetch_add(1) + 1;
  NameThisThread(fmt::format("exec-spare{}:{}", ordinal, index));
  ServeQueue(Role::kSpare, nullptr);
  spare_count_.fetch_sub(1);
  exited_spares_.push(std::this_thread::get_id());
}

void DynamicExecutor::MaybeStartSpare(SpareLifeCycle* life) {
  const int64_t running = int64_t{consumer_count_.load()} + spare_count_.load();
  if (running >= options_.max_threads || PendingCount() <= static_cast<int64_t>(options_.min_threads)) {
    return;
  }
  // Counted before the thread runs, so that the next check sees it.
  const int32_t ordinal = spare_count_.fetch_add(1) + 1;
  try {
    std::thread spare(&DynamicExecutor::SpareRoutine, this, ordinal);
    const std::thread::id id = spare.get_id();
    life->spares.emplace(id, std::move(spare));
  } catch (const std::system_error& e) {
    spare_count_.fetch_sub(1);
    ORVO_LOG_LIMIT(common_logger, warning, 10, 1) << "start spare thread failed: " << e.what();
  }
}

void DynamicExecutor::JoinRetiredSpares(SpareLifeCycle* life) {
  std::thread::id id;
  while (exited_spares_.pop(id)) {
    auto it = life->spares.find(id);
    if (it == life->spares.end()) {
      continue;
    }
    if (it->second.joinable()) {
      it->second.join();
    }
    life->spares.erase(it);
  }
}

DynamicExecutor::SpareLifeCycle::~SpareLifeCycle() {
  for (auto& [id, thread] : spares) {
    if (thread.joinable()) {
      thread.join();
    }
  }
}

}  // namespace dovex::orvo::common
