#include "common/shared_spin_lock.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace dovex::orvo::common {
namespace {

constexpr uint32_t kRequestBits = 0x7FFF0000u;

// Processor time that a spinning thread must have used to count as blocked.
constexpr std::chrono::milliseconds kBlockedSpin(20);

// The processor time `thread` has used so far.
std::chrono::nanoseconds ThreadCpuTime(std::thread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return {};
  timespec ts{};
  clock_gettime(clock, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Spins until `done()` holds; the test's own time-out stops a hang.
template <typename Pred>
void AwaitCondition(Pred done) {
  while (!done()) std::this_thread::yield();
}

TEST(SharedSpinLockTest, WriterWaitsForReadersAndKeepsLaterReadersOut) {
  SharedSpinLock lock;
  std::atomic<int> readers_in{0};
  std::atomic<bool> release_readers{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      lock.lock_shared();
      ++readers_in;
      AwaitCondition([&] { return release_readers.load(); });
      lock.unlock_shared();
    });
  }
  AwaitCondition([&] { return readers_in == 2; });
  EXPECT_EQ(lock.State(), 2u);  // two readers, no writer request

  std::atomic<bool> writer_done{false};
  std::thread writer([&] {
    lock.lock();
    writer_done = true;
    lock.unlock();
  });
  AwaitCondition([&] { return (lock.State() & kRequestBits) != 0; });
  EXPECT_FALSE(writer_done);

  // A reader that comes after the writer's request gets in only after it.
  std::atomic<bool> late_reader_started{false};
  std::atomic<bool> late_reader_in{false};
  bool writer_done_when_late_reader_got_in = false;
  std::thread late_reader([&] {
    late_reader_started = true;
    lock.lock_shared();
    late_reader_in = true;
    writer_done_when_late_reader_got_in = writer_done;
    lock.unlock_shared();
  });
  AwaitCondition([&] { return late_reader_started.load(); });
  // Really blocked: it has spun inside lock_shared for a while of its own
  // processor time (however the machine schedules it) without getting in.
  const auto spun_before = ThreadCpuTime(late_reader);
  AwaitCondition([&] {
    return late_reader_in || ThreadCpuTime(late_reader) - spun_before >= kBlockedSpin;
  });
  EXPECT_FALSE(late_reader_in);
  EXPECT_FALSE(writer_done);

  release_readers = true;
  for (auto& t : readers) t.join();
  writer.join();
  late_reader.join();
  EXPECT_TRUE(writer_done_when_late_reader_got_in);
  EXPECT_EQ(lock.State(), 0u);
}

TEST(SharedSpinLockTest, ExclusiveHoldRecordsOwnerAndLeavesStateClean) {
  SharedSpinLock lock;
  int32_t writer_tid = 0;
  std::thread([&] {
    writer_tid = SharedSpinLock::GetTid();
    lock.lock();
    EXPECT_EQ(lock.State(), 0x80010000u);  // held, one request
    lock.unlock();
  }).join();
  EXPECT_EQ(lock.State(), 0u);
  EXPECT_EQ(lock.Owner(), writer_tid);
}

// Writers keep two counters equal under the exclusive hold; readers must never
// see them differ, and no increment may be lost.
TEST(SharedSpinLockTest, ReadersNeverSeeAWriterHalfwayUnderContention) {
  SharedSpinLock lock;
  long first = 0;
  long second = 0;
  constexpr int kWriters = 3;
  constexpr int kReaders = 3;
#ifdef __SANITIZE_THREAD__
  // Under ThreadSanitizer every spin is instrumented and six spinning
  // threads took 12 to 120 s for the full count; the sanitizer itself
  // reports a writer seen halfway, so fewer rounds keep the check.
  constexpr int kRounds = 2000;
#else
  constexpr int kRounds = 20000;
#endif
  std::atomic<long> torn_reads{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<SharedSpinLock> hold(lock);
        ++first;
        ++second;
      }
    });
  }
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        SharedLock<SharedSpinLock> hold(lock);
        if (first != second) ++torn_reads;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(torn_reads, 0);
  EXPECT_EQ(first, long{kWriters} * kRounds);
  EXPECT_EQ(lock.State(), 0u);
}

// A condition-variable wait with SharedLock must give the shared hold up while
// it waits, or the writer that sets the condition could never get in.
TEST(SharedSpinLockTest, ConditionWaitWithSharedLockReleasesTheHold) {
  SharedSpinLock lock;
  std::condition_variable_any ready_cv;
  bool ready = false;
  std::atomic<bool> waiting{false};
  std::thread setter([&] {
    AwaitCondition([&] { return waiting.load(); });
    {
      std::lock_guard<SharedSpinLock> hold(lock);
      ready = true;
    }
    ready_cv.notify_all();
  });
  {
    SharedLock<SharedSpinLock> hold(lock);
    waiting = true;
    ready_cv.wait(hold, [&] { return ready; });
    EXPECT_EQ(lock.State(), 1u);  // held shared again after the wait
  }
  setter.join();
  EXPECT_EQ(lock.State(), 0u);
}

}  // namespace
}  // namespace dovex::orvo::common
