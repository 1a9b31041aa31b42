#include "store/master/quarnel/process/heap_releaser.h"

#include <gperftools/malloc_extension.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sync_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using dovex::orvo::testing::PollUntil;
using Clock = std::chrono::steady_clock;
constexpr size_t kMiB = size_t{1} << 20;

// An allocator whose page heap holds `free` bytes. Each release gives back
// what it is asked (or what is left) and takes `step_time` (the page heap's
// lock held meanwhile); the process frees `churn` more bytes meanwhile.
class FakeAllocator : public MallocExtension {
 public:
  struct Step {
    size_t asked;
    Clock::time_point start;
    Clock::time_point end;
    std::thread::id thread;
  };

  FakeAllocator(size_t free, std::chrono::milliseconds step_time, size_t churn)
      : free_(free), step_time_(step_time), churn_(churn) {}

  bool GetNumericProperty(const char* property, size_t* value) override {
    if (std::strcmp(property, "tcmalloc.pageheap_free_bytes") != 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    *value = free_;
    return true;
  }
  void ReleaseToSystem(size_t bytes) override {
    const Clock::time_point start = Clock::now();
    std::this_thread::sleep_for(step_time_);
    std::lock_guard<std::mutex> lock(mu_);
    free_ -= std::min(free_, bytes);
    free_ += churn_;
    steps_.push_back({bytes, start, Clock::now(), std::this_thread::get_id()});
  }
  void ReleaseFreeMemory() override { ADD_FAILURE() << "the whole heap released at once"; }

  std::vector<Step> steps() {
    std::lock_guard<std::mutex> lock(mu_);
    return steps_;
  }

 private:
  std::mutex mu_;
  size_t free_;
  const std::chrono::milliseconds step_time_;
  const size_t churn_;
  std::vector<Step> steps_;
};

// What was free when asked goes back a step at a time on the releaser's own
// thread, each step followed by as long without one; what the process frees
// meanwhile waits for the next ask.
TEST(HeapReleaserTest, WhatIsFreeGoesBackInStepsWithTheAllocatorLeftFreeBetween) {
  FakeAllocator allocator(10 * kMiB + 100, std::chrono::milliseconds(5), kMiB / 2);
  std::vector<FakeAllocator::Step> steps;
  {
    HeapReleaser releaser(&allocator, kMiB);
    releaser.Ask();
    ASSERT_TRUE(PollUntil([&] { return allocator.steps().size() >= 11; }, std::chrono::seconds(30)));
  }
  steps = allocator.steps();
  ASSERT_EQ(steps.size(), 11u);
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].asked, i < 10 ? kMiB : 100u) << i;
    EXPECT_NE(steps[i].thread, std::this_thread::get_id());
    if (i > 0) {
      EXPECT_GE(steps[i].start - steps[i - 1].end, steps[i - 1].end - steps[i - 1].start) << i;
    }
  }
}

// A releaser that ends leaves the rest of a long release undone, once the
// step under way has ended.
TEST(HeapReleaserTest, EndingStopsALongReleaseAfterTheStepUnderWay) {
  FakeAllocator allocator(size_t{1} << 40, std::chrono::milliseconds(1), 0);
  {
    HeapReleaser releaser(&allocator, kMiB);
    releaser.Ask();
    ASSERT_TRUE(PollUntil([&] { return !allocator.steps().empty(); }, std::chrono::seconds(30)));
  }
  EXPECT_LT(allocator.steps().size(), size_t{1} << 20);
}

}  // namespace
}  // namespace dovex::orvo::store::qn
