/*
 * Checks that a timer wrapper given a real SafeTimer runs delayed events by due time on one thread
 * other than the caller's, and that cancelling drops just the events pending then. Events append
 * to a shared record, and the tests wait on its counter before reading it under its mutex.
 */
#include "store/master/quarnel/env/quarnel_timer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/safe_timer.h"
#include "sync_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

// Records which events ran, in order, and on which thread.
struct Runs {
  void Add(int id) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(id);
    threads.push_back(std::this_thread::get_id());
    // Counted after both pushes, so a waiter that sees the count finds the entries already
    // recorded.
    count.Add();
  }
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  dovex::orvo::testing::Counter count;
};

class QuarnelTimerTest : public ::testing::Test {
 protected:
  void SetUp() override { timer_.SetTimer(std::make_unique<SafeTimer>()); }
  QuarnelTimer timer_;
  Runs runs_;
};

TEST_F(QuarnelTimerTest, EventsRunOnceInDueOrderOnTheTimerThread) {
  // Added in reverse of due order: running them as added would give {20, 10, 0} and fail.
  timer_.AddEventAfter(20, [this] { runs_.Add(20); });
  timer_.AddEventAfter(10, &Runs::Add, &runs_, 10);  // a member function, bound to its object
  timer_.AddEventAfter(0, [this] { runs_.Add(0); });
  ASSERT_TRUE(runs_.count.WaitFor(3));
  std::lock_guard<std::mutex> lock(runs_.mu);
  EXPECT_EQ(runs_.order, (std::vector<int>{0, 10, 20}));
  for (const auto& id : runs_.threads) {
    EXPECT_NE(id, std::this_thread::get_id());  // delay 0 too
    EXPECT_EQ(id, runs_.threads.front());
  }
}

TEST_F(QuarnelTimerTest, CancelledEventsNeverRunButLaterOnesDo) {
  timer_.AddEventAfter(60 * 1000, [this] { runs_.Add(1); });
  timer_.AddEventAfter(50, [this] { runs_.Add(2); });
  timer_.CancelAllEvents();
  timer_.AddEventAfter(0, [this] { runs_.Add(3); });
  ASSERT_TRUE(runs_.count.WaitFor(1));
  // The cancelled 50 ms event would have run before a second 100 ms one.
  timer_.AddEventAfter(100, [this] { runs_.Add(4); });
  ASSERT_TRUE(runs_.count.WaitFor(2));
  std::lock_guard<std::mutex> lock(runs_.mu);
  // Had the 50 ms event survived, 2 would come ahead of 4 and the order would start {3, 2}.
  EXPECT_EQ(runs_.order, (std::vector<int>{3, 4}));
}

}  // namespace
}  // namespace dovex::orvo::store::qn
