/*
 * Starts real pools of worker threads and checks how tasks are placed, queued, refused, run and
 * watched. Most tests follow one path: TPInit, which returns 1 on success and 0 on failure, then
 * submits that return 0 or an error code, then TPStop. Latches and counters tell the test thread
 * when a task has run, and LogCapture lets it search what the pool logged. The watchdog tests use
 * timeouts of one or two seconds; most others use a long one, so that a held worker is not
 * reported.
 */
#include "common/thread_pool/thread_pool_pthread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log_test_support.h"
#include "../sync_test_support.h"
#include "common/program_config_file.h"
#include "common/sysutils.h"
#include "temp_path.h"

namespace dovex::orvo::common {
namespace {

using threadpool::detail::Task;
using ::testing::HasSubstr;
using testing::Counter;
using testing::Latch;
using testing::LogCapture;
using testing::PollUntil;
using testing::ThisThreadName;

constexpr uint32_t kLongTimeout = 600;  // keeps the watchdog out of the way

// Queues `fn` as a Task; frees it when the pool refuses it.
int SubmitTask(ThreadPool* pool, std::function<void()> fn, bool high = false) {
  // Once a submit is accepted, Task::Run owns the task and frees it after the call. A refused task
  // never reaches Run, so it must be deleted here.
  auto* task = new Task(std::move(fn));
  const int ret = high ? pool->TPSubmitAsyncHighPri(&Task::Run, task) : pool->TPSubmitAsync(&Task::Run, task);
  if (ret != 0) delete task;
  return ret;
}

int SubmitTaskTo(ThreadPool* pool, uint32_t idx, std::function<void()> fn, bool high = false) {
  auto* task = new Task(std::move(fn));
  const int ret =
      high ? pool->TPSubmitAsyncHighPri(idx, &Task::Run, task) : pool->TPSubmitAsync(idx, &Task::Run, task);
  if (ret != 0) delete task;
  return ret;
}

// Has the plain callback form the pool takes, so a counter's address can be queued without
// allocating a Task. The counter must outlive the queued call.
void Bump(void* counter) { static_cast<std::atomic<int>*>(counter)->fetch_add(1); }

// Gives the usable CPU numbers in ascending order, limited to 0 to 63 because a CPU mask is a
// 64-bit value. The list is empty when the affinity can't be read, which makes the tests that need
// CPUs skip.
std::vector<int> AllowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
  for (int c = 0; c < 64; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

bool Logged(LogCapture& capture, const std::string& text) {
  for (const auto& r : capture.Records()) {
    if (r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

// Makes worker `idx` busy until the returned latch is set.
std::shared_ptr<Latch> Occupy(ThreadPool* pool, uint32_t idx) {
  // Both latches are shared with the queued task, so they stay valid whichever side finishes last.
  // The task's wait has the default deadline of ten seconds, so a test that ends early does not
  // hold the worker for good.
  auto started = std::make_shared<Latch>();
  auto release = std::make_shared<Latch>();
  EXPECT_EQ(SubmitTaskTo(pool, idx, [started, release] {
              started->Set();
              release->Wait();
            }),
            0);
  // After this wait the task has left the queue and is running. Tests can then count on an empty
  // queue and on nothing else being dequeued until the release.
  EXPECT_TRUE(started->Wait());
  return release;
}

TEST(ThreadPoolTest, InitWithoutWorkersFailsAndSubmitsAreRefused) {
  LogCapture capture;
  ThreadPool* pool = ThreadPool::TreadPoolFactory();
  EXPECT_EQ(pool->TPInit(0, 0, kLongTimeout, false), 0);
  EXPECT_TRUE(Logged(capture, "Invalid Param, cpu-mask:0 and 0 thread_cnt."));
  int ran = 0;
  // With no workers there is no valid index, so even a submit without an index gets kTPBadIndex,
  // not kTPWorkerDown.
  EXPECT_EQ(pool->TPSubmitAsync(&Bump, &ran), kTPBadIndex);
  EXPECT_EQ(pool->TPSubmitAsyncHighPri(&Bump, &ran), kTPBadIndex);
  EXPECT_EQ(pool->TPSubmitAsync(0, &Bump, &ran), kTPBadIndex);
  EXPECT_EQ(pool->TPStop(), 0);
  ThreadPool::ThreadPoolDestroy(pool);
  ThreadPool::ThreadPoolDestroy(nullptr);
}

TEST(ThreadPoolTest, MaskPinsOneWorkerPerCpuAndIgnoresTheCount) {
  const std::vector<int> cpus = AllowedCpus();
  if (cpus.size() < 2) GTEST_SKIP() << "needs two usable CPUs";
  // One bit per CPU: usable CPUs 0 and 2 give binary 101, which is 5. The mask has two bits, so
  // the pool must have two workers although TPInit is asked for 4.
  const uint64_t mask = (uint64_t{1} << cpus[0]) | (uint64_t{1} << cpus[1]);
  ThreadPoolPthread pool;
  ASSERT_EQ(pool.TPInit(4, mask, 5, false), 1);
  EXPECT_EQ(pool.thread_cnt(), 2u);
  EXPECT_EQ(pool.thread_timeout_secs(), 5u);
  for (uint32_t i = 0; i < 2; ++i) {
    Latch done;
    int cpu = -1;
    std::string name;
    ASSERT_EQ(SubmitTaskTo(&pool, i, [&] {
                cpu = sched_getcpu();
                name = ThisThreadName();
                done.Set();
              }),
              0);
    ASSERT_TRUE(done.Wait());
    // Workers follow the mask's bits from the lowest up, so worker i belongs to cpus[i]. The
    // thread's name carries the CPU number, not the worker index.
    EXPECT_EQ(cpu, cpus[i]) << "worker " << i;
    EXPECT_EQ(name, "orvo_t_" + std::to_string(cpus[i]));
    EXPECT_EQ(pool.worker(i).cpu_idx(), cpus[i]);
  }
  EXPECT_EQ(pool.TPStop(), 0);
}

TEST(ThreadPoolTest, FailedBindingFailsInitAndStopDoesNotWaitForIt) {
  const std::vector<int> cpus = AllowedCpus();
  int unusable = -1;
  // Searches downwards for the highest CPU number this process may not use. It must lie above a
  // usable one, so that worker 0 starts and worker 1 is the one that fails. If all 64 are usable,
  // -1 remains and the test skips.
  for (int c = 63; c >= 0 && unusable < 0; --c) {
    if (std::find(cpus.begin(), cpus.end(), c) == cpus.end()) unusable = c;
  }
  if (cpus.empty() || unusable < cpus[0]) GTEST_SKIP() << "needs a CPU index above a usable one that is unusable";
  LogCapture capture;
  ThreadPoolPthread pool;
  const uint64_t mask = (uint64_t{1} << cpus[0]) | (uint64_t{1} << unusable);
  EXPECT_EQ(pool.TPInit(0, mask, kLongTimeout, false), 0);
  EXPECT_TRUE(Logged(capture, "Bond thread to CPU#" + std::to_string(unusable) + " failed."));
  EXPECT_TRUE(Logged(capture, "Start Thread#1 on CPU#" + std::to_string(unusable) + " failed."));

  // The worker that started serves; the one that gave up refuses work.
  Latch ran;
  EXPECT_EQ(SubmitTaskTo(&pool, 0, [&] { ran.Set(); }), 0);
  EXPECT_TRUE(ran.Wait());
  std::atomic<int> never{0};
  // The failed worker keeps its index: 1 is still in range, so the answer is kTPWorkerDown and not
  // kTPBadIndex.
  EXPECT_EQ(pool.TPSubmitAsync(1, &Bump, &never), kTPWorkerDown);
  EXPECT_EQ(pool.TPStop(), 0);
}

TEST(ThreadPoolTest, UnindexedSubmitsTakeTheWorkersInTurn) {
  ThreadPoolPthread pool;
  ASSERT_EQ(pool.TPInit(3, 0, kLongTimeout, false), 1);
  std::mutex mu;
  std::vector<int32_t> tids;
  std::vector<std::string> names;
  Counter ran;
  // Mixes both priorities to show that they share one turn: five submits go to workers 0, 1, 2, 0,
  // 1 whatever their priority.
  const bool high[] = {false, true, false, true, true};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(SubmitTask(&pool, [&] {
                {
                  std::lock_guard<std::mutex> guard(mu);
                  tids.push_back(sysutils::GetTid());
                  names.push_back(ThisThreadName());
                }
                ran.Add();
              }, high[i]),
              0);
    // One at a time, so that the record order is the submit order.
    ASSERT_TRUE(ran.WaitFor(i + 1));
  }
  std::vector<int32_t> expected;
  for (uint32_t w : {0u, 1u, 2u, 0u, 1u}) expected.push_back(static_cast<int32_t>(pool.worker(w).pid()));
  EXPECT_EQ(tids, expected);
  EXPECT_THAT(names, ::testing::Each(std::string("orvo_t_all")));
  pool.TPStop();
}

TEST(ThreadPoolTest, IndexedSubmitsCheckTheIndex) {
  LogCapture capture;
  ThreadPoolPthread pool;
  // With a single worker, index 1 is the first one out of range.
  ASSERT_EQ(pool.TPInit(1, 0, kLongTimeout, false), 1);
  std::atomic<int> ran{0};
  EXPECT_EQ(pool.TPSubmitAsync(1, &Bump, &ran), kTPBadIndex);
  EXPECT_EQ(pool.TPSubmitAsyncHighPri(1, &Bump, &ran), kTPBadIndex);
  EXPECT_TRUE(Logged(capture, "[TPSubmitAsync()] Invalid Param."));
  EXPECT_TRUE(Logged(capture, "[TPSubmitAsyncHighPri()] Invalid Param."));
  EXPECT_EQ(pool.TPSubmitAsync(0, &Bump, &ran), 0);
  EXPECT_EQ(pool.TPSubmitAsyncHighPri(0, &Bump, &ran), 0);
  EXPECT_TRUE(PollUntil([&] { return ran.load() == 2; }));
  pool.TPStop();
}

TEST(ThreadPoolTest, FullNormalQueueRefusesWhileHighPriorityStillQueues) {
  for (bool use_fifo : {false, true}) {
    SCOPED_TRACE(use_fifo ? "fifo" : "cas");
    ThreadPoolPthread pool;
    ASSERT_EQ(pool.TPInit(1, 0, kLongTimeout, use_fifo), 1);
    // The worker must be held before the queue is filled; otherwise it would drain entries
    // meanwhile and the queue would never reach its exact limit.
    auto release = Occupy(&pool, 0);
    std::atomic<int> ran{0};
    for (size_t i = 0; i < kThreadWorkQueueCapacity; ++i) {
      ASSERT_EQ(pool.TPSubmitAsync(&Bump, &ran), 0) << "entry " << i;
    }
    EXPECT_EQ(pool.worker(0).GetTaskCnt(), 32768);
    EXPECT_EQ(pool.TPSubmitAsync(&Bump, &ran), kTPQueueFull);
    // The high-priority queue has its own room, so it accepts an entry while the normal one is
    // full. That makes 32768 + 1 = 32769 runs after the release.
    EXPECT_EQ(pool.TPSubmitAsyncHighPri(&Bump, &ran), 0);
    release->Set();
    EXPECT_TRUE(PollUntil([&] { return ran.load() == 32769; }));
    pool.TPStop();
  }
}

TEST(ThreadPoolTest, HighPriorityIsPreferredFifteenTimesInSixteen) {
  ThreadPoolPthread pool;
  ASSERT_EQ(pool.TPInit(1, 0, kLongTimeout, false), 1);
  auto release = Occupy(&pool, 0);  // the worker's first dequeue
  std::mutex mu;
  std::string order;
  Counter ran;
  auto record = [&](std::string label) {
    return [&, label] {
      {
        std::lock_guard<std::mutex> guard(mu);
        order += label + " ";
      }
      ran.Add();
    };
  };
  // All 25 tasks are queued while the worker is held, so the order depends only on how it picks.
  // The holding task was dequeue 1, so dequeues 2 to 15 take H0 to H13 and the 16th takes N0.
  // Dequeues 17 to 22 take the six high tasks left, and with that queue empty N1 to N4 follow.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(SubmitTask(&pool, record("N" + std::to_string(i))), 0);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(SubmitTask(&pool, record("H" + std::to_string(i)), true), 0);
  EXPECT_EQ(pool.worker(0).GetTaskCnt(), 25);
  release->Set();
  ASSERT_TRUE(ran.WaitFor(25));
  // Dequeues 2 to 15 prefer the high queue, the 16th the normal one.
  EXPECT_EQ(order,
            "H0 H1 H2 H3 H4 H5 H6 H7 H8 H9 H10 H11 H12 H13 N0 H14 H15 H16 H17 H18 H19 N1 N2 N3 N4 ");
  pool.TPStop();
}

TEST(ThreadPoolTest, StopRunsEverythingQueuedAndLaterSubmitsAreRefused) {
  ThreadPoolPthread pool;
  ASSERT_EQ(pool.TPInit(2, 0, kLongTimeout, false), 1);
  auto release = Occupy(&pool, 0);
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(pool.TPSubmitAsync(0, &Bump, &ran), 0);
  ASSERT_EQ(pool.TPSubmitAsyncHighPri(1, &Bump, &ran), 0);
  int ran_when_stopped = -1;
  // The stop runs on its own thread because worker 0 is still held; the test thread has to stay
  // free to release it.
  std::thread stopper([&] {
    EXPECT_EQ(pool.TPStop(), 0);
    // Read as soon as TPStop returns. A value of 4, three tasks from worker 0 and one from worker
    // 1, shows that the stop came back only after the queued work had run.
    ran_when_stopped = ran.load();
  });
  release->Set();
  stopper.join();
  EXPECT_EQ(ran_when_stopped, 4);

  // The workers still count as existing after a stop, so these submits get kTPWorkerDown, unlike
  // those to a pool that never had a worker.
  EXPECT_EQ(pool.TPSubmitAsync(&Bump, &ran), kTPWorkerDown);
  EXPECT_EQ(pool.TPSubmitAsyncHighPri(&Bump, &ran), kTPWorkerDown);
  EXPECT_EQ(pool.TPSubmitAsync(1, &Bump, &ran), kTPWorkerDown);
  EXPECT_EQ(pool.TPStop(), 0);  // a second stop does not wait for anything
}

TEST(ThreadPoolTest, TaskRunRunsOnceAndFreesTheTask) {
  // Sets a flag when destroyed, which makes the freeing of the task that captured it visible.
  struct Token {
    explicit Token(bool* freed) : freed(freed) {}
    ~Token() { *freed = true; }
    bool* freed;
  };
  bool freed = false;
  int runs = 0;
  auto token = std::make_shared<Token>(&freed);
  auto* task = new Task([token, &runs] { ++runs; });
  // Drops the test's own reference, so the task's callable holds the last one and the token dies
  // only with it.
  token.reset();
  Task::Run(task);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(freed);
  // An empty std::function throws when called, and Run lets that exception reach its caller.
  EXPECT_THROW(Task::Run(new Task()), std::bad_function_call);
}

TEST(ThreadPoolTest, ZeroTimeoutComesFromTheProgramConfigFile) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string with_option = dir.WriteFile("orvo.conf", "[global]\nthread_timeout_secs = 7\n");
  // 0: the watchdog never reports.
  const std::string watchdog_off = dir.WriteFile("off.conf", "[global]\nthread_timeout_secs = 0\n");
  struct Case {
    std::string file;
    uint64_t timeout;
  } cases[] = {{dir.path() + "/missing.conf", 20}, {with_option, 7}, {watchdog_off, 0}};
  // Without a file the timeout is 20 seconds. A 0 written in the file is kept as 0 and not
  // replaced by that default.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    SetProgramConfigFile(c.file);
    ThreadPoolPthread pool;
    ASSERT_EQ(pool.TPInit(1, 0, false), 1);
    EXPECT_EQ(pool.thread_timeout_secs(), c.timeout);
    pool.TPStop();
  }
  // The path is set for the whole program and not for one pool, so the last case's file must not
  // stay in force for later tests.
  SetProgramConfigFile("");
}

TEST(ThreadPoolWatchdogTest, IdleWorkersAreNeverReportedWithShortTimeouts) {
  LogCapture capture;
  ThreadPoolPthread one_sec, two_secs;
  ASSERT_EQ(one_sec.TPInit(2, 0, 1, false), 1);
  ASSERT_EQ(two_secs.TPInit(2, 0, 2, false), 1);
  timespec first{};
  one_sec.worker(0).last_running_time(&first);
  // Four passes of each watchdog give an idle worker several chances to be reported wrongly. They
  // take seconds, hence a deadline above the default ten.
  ASSERT_TRUE(PollUntil([&] { return one_sec.watchdog_passes() >= 4 && two_secs.watchdog_passes() >= 4; },
                        std::chrono::seconds(20)));
  EXPECT_FALSE(Logged(capture, "block for"));
  // The passes wake idle workers, which feed their watchdog.
  timespec later{};
  one_sec.worker(0).last_running_time(&later);
  // Seconds and nanoseconds are joined into one number, since the nanoseconds alone start again at
  // each full second.
  EXPECT_GT(later.tv_sec * 1'000'000'000LL + later.tv_nsec, first.tv_sec * 1'000'000'000LL + first.tv_nsec);
  one_sec.TPStop();
  two_secs.TPStop();
}

TEST(ThreadPoolWatchdogTest, StoppedWorkersAreNeitherReportedNorSignalled) {
  LogCapture capture;
  ThreadPoolPthread pool;
  ASSERT_EQ(pool.TPInit(2, 0, 1, false), 1);
  pool.TPStop();
  const uint64_t passes = pool.watchdog_passes();
  // The watchdog goes on making passes after TPStop. Three more are awaited, so that a stopped
  // worker would have been found if it still counted as blocked.
  ASSERT_TRUE(PollUntil([&] { return pool.watchdog_passes() >= passes + 3; }, std::chrono::seconds(20)));
  EXPECT_FALSE(Logged(capture, "block for"));
}

TEST(ThreadPoolWatchdogDeathTest, BlockedWorkerIsReportedFlushedAndAborted) {
  testing::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string flushed = dir.path() + "/flushed.log";
  // The block runs in a child process, which the abort ends without harm to the test program.
  // Captured records die with the child, so the capture also writes to a file that the parent
  // reads afterwards. Exit codes 3 (no pool) and 0 (no abort) both fail the check for SIGABRT.
  EXPECT_EXIT(
      {
        LogCapture capture(flushed);
        ThreadPoolPthread pool;
        if (pool.TPInit(1, 0, 1, false) != 1) _exit(3);
        SubmitTask(&pool, [] {
          // pause returns after a handled signal, so the loop is needed to keep the worker
          // blocked.
          for (;;) pause();
        });
        // The watchdog ends the process long before this gives up.
        PollUntil([] { return false; }, std::chrono::seconds(30));
        _exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "");
  // The report reached the log before the signal. The first pass that finds
  // the worker busy for a second may come up to a pass period later.
  EXPECT_THAT(testing::ReadFile(flushed), ::testing::ContainsRegex("Thread#[0-9]+ block for [12] secs"));
}

TEST(ThreadPoolWatchdogTest, StackTraceOfAMissingThreadLogsNothing) {
  LogCapture capture;
  ThreadPoolPthread pool;
  // The pool was never initialised, so there is no worker whose stack could be logged.
  pool.StackTrace(0);
  EXPECT_TRUE(capture.Records().empty());
}

}  // namespace
}  // namespace dovex::orvo::common
