#include "store/master/quarnel/quarnel_update.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/logger.h"
#include "log_test_support.h"
#include "sync_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using dovex::orvo::testing::Counter;
using dovex::orvo::testing::Latch;
using dovex::orvo::testing::PollUntil;
using Refusal = QuarnelUpdate::Refusal;

// What a refusal told, and where.
struct Told {
  std::vector<Refusal> reasons;
  std::vector<std::thread::id> threads;
  QuarnelUpdate::OnRefused Callback() {
    return [this](Refusal why) {
      reasons.push_back(why);
      threads.push_back(std::this_thread::get_id());
    };
  }
};

TEST(QuarnelUpdateTest, TasksRunOneAtATimeInSubmissionOrderOnOneThread) {
  QuarnelUpdate update;
  ASSERT_TRUE(update.Init());
  ASSERT_TRUE(update.Init());  // already running

  constexpr int kSubmitters = 4;
  constexpr int kTasks = 250;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::mutex seen_mu;
  std::map<int, std::vector<int>> seen;  // submitter -> task numbers in run order
  std::vector<std::thread::id> threads;
  Counter finished;

  std::vector<std::thread> submitters;
  for (int s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (int t = 0; t < kTasks; ++t) {
        ASSERT_TRUE(update.Submit([&, s, t] {
          if (running.fetch_add(1) != 0) ++overlaps;
          {
            std::lock_guard<std::mutex> lock(seen_mu);
            seen[s].push_back(t);
            threads.push_back(std::this_thread::get_id());
          }
          running.fetch_sub(1);
          finished.Add();
        }));
      }
    });
  }
  for (auto& submitter : submitters) submitter.join();
  ASSERT_TRUE(finished.WaitFor(kSubmitters * kTasks, std::chrono::seconds(30)));
  update.Stop();

  EXPECT_EQ(0, overlaps.load());
  for (int s = 0; s < kSubmitters; ++s) {
    ASSERT_EQ(static_cast<size_t>(kTasks), seen[s].size());
    for (int t = 0; t < kTasks; ++t) ASSERT_EQ(t, seen[s][t]) << "submitter " << s;
  }
  for (const auto& id : threads) ASSERT_EQ(threads.front(), id);
  EXPECT_NE(std::this_thread::get_id(), threads.front());
}

TEST(QuarnelUpdateTest, StopRunsWhatWasQueuedAndRefusesTheRest) {
  QuarnelUpdate update;
  auto token = std::make_shared<int>(0);
  // Refused before Init: the task is destroyed without running.
  EXPECT_FALSE(update.Submit([token] { ++*token; }));
  EXPECT_EQ(1, token.use_count());
  ASSERT_TRUE(update.Init());

  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  std::atomic<int> ran{0};
  std::atomic<bool> inner_refused{false};
  ASSERT_TRUE(update.Submit([&] {
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait(lock, [&] { return gate_open; });
    ++ran;
  }));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(update.Submit([&] { ++ran; }));
  // A task queued before Stop that submits while Stop drains the queue.
  ASSERT_TRUE(update.Submit([&] { inner_refused = !update.Submit([&] { ++ran; }); }));

  std::thread stopper([&] { update.Stop(); });
  // Stop refuses new tasks before it waits for the queue to drain (the gate
  // is opened whatever the outcome, so that the stopper can end).
  EXPECT_TRUE(PollUntil([&] { return !update.Submit([] {}); }, std::chrono::seconds(30)));
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    gate_open = true;
  }
  gate_cv.notify_all();
  stopper.join();

  EXPECT_EQ(11, ran.load());
  EXPECT_TRUE(inner_refused.load());
  EXPECT_FALSE(update.Submit([token] { ++*token; }));
  EXPECT_EQ(1, token.use_count());
  update.Stop();  // a second stop does nothing
  EXPECT_EQ(0, *token);
}

TEST(QuarnelUpdateTest, ARefusedTaskIsDroppedAndItsSubmitterToldWhyOnce) {
  // Outside work at the real queue's bound.
  Logger::SetCoreSeverityLvl(logger::trace);
  dovex::orvo::testing::LogCapture capture;
  QuarnelUpdate update;
  auto token = std::make_shared<int>(0);
  Told told;

  // Not started yet: stopped.
  EXPECT_FALSE(update.Submit([token] { ++*token; }, told.Callback()));
  EXPECT_EQ(1, token.use_count());

  // A full queue: busy. The update thread is held while the queue fills.
  ASSERT_TRUE(update.Init());
  Latch release;
  Latch holding;
  ASSERT_TRUE(update.Submit([&] {
    holding.Set();
    release.Wait();
  }));
  ASSERT_TRUE(holding.Wait());
  int queued = 0;
  std::atomic<int> ran{0};
  Told never;
  while (update.SubmitFromOutside([&] { ++ran; }, never.Callback())) {
    ASSERT_LT(++queued, 1 << 20) << "the queue never filled";
  }
  EXPECT_GT(queued, 0);
  // The one refused by the loop told `never`; that is the busy refusal.
  ASSERT_EQ(never.reasons.size(), 1u);
  EXPECT_EQ(never.reasons[0], Refusal::kBusy);
  never.reasons.clear();
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(update.SubmitFromOutside([] {}, told.Callback()));
  release.Set();
  update.Stop();
  EXPECT_EQ(ran.load(), queued);
  EXPECT_TRUE(never.reasons.empty());  // queued tasks ran: nobody was told

  // Stopped again.
  EXPECT_FALSE(update.Submit([token] { ++*token; }, told.Callback()));
  EXPECT_EQ(0, *token);

  ASSERT_EQ(told.reasons.size(), 102u);
  EXPECT_EQ(told.reasons.front(), Refusal::kStopped);
  EXPECT_EQ(told.reasons[1], Refusal::kBusy);
  EXPECT_EQ(told.reasons.back(), Refusal::kStopped);
  for (const auto& id : told.threads) EXPECT_EQ(id, std::this_thread::get_id());

  // A flood of refusals writes one line per 5 s, not one per refusal.
  int lines = 0;
  for (const auto& record : capture.Records()) {
    if (record.message.find("update pool refused a task") != std::string::npos) ++lines;
  }
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 3);
}

// The master's own work past the bound waits for room and runs in
// submission order, between outside work accepted before it and after it,
// while outside work that finds the queue full is refused busy.
TEST(QuarnelUpdateTest, OwnWorkPastTheBoundWaitsInOrderWhileOutsideWorkIsRefusedBusy) {
  QuarnelUpdate update;
  update.set_queue_bound(3);
  ASSERT_TRUE(update.Init());
  Latch release;
  Latch holding;
  ASSERT_TRUE(update.Submit([&] {
    holding.Set();
    release.Wait();
  }));
  ASSERT_TRUE(holding.Wait());

  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string what) {
    return [&, what] {
      std::lock_guard<std::mutex> lock(mu);
      order.push_back(what);
    };
  };
  Told outside;
  Told own;
  EXPECT_TRUE(update.SubmitFromOutside(note("outside 1"), outside.Callback()));
  EXPECT_TRUE(update.SubmitFromOutside(note("outside 2"), outside.Callback()));
  // The queue holds its bound from here on.
  for (int i = 1; i <= 50; ++i) {
    EXPECT_TRUE(update.Submit(note("own " + std::to_string(i)), own.Callback()));
    EXPECT_FALSE(update.SubmitFromOutside(note("refused"), outside.Callback()));
  }
  // A task of its own posts more of its own work into the full queue.
  EXPECT_TRUE(update.Submit([&] {
    for (int i = 1; i <= 3; ++i) update.Submit(note("posted " + std::to_string(i)));
  }));
  release.Set();
  ASSERT_TRUE(PollUntil([&] { return update.SubmitFromOutside(note("outside 3")); }));
  update.Stop();

  std::vector<std::string> expected = {"outside 1", "outside 2"};
  for (int i = 1; i <= 50; ++i) expected.push_back("own " + std::to_string(i));
  for (int i = 1; i <= 3; ++i) expected.push_back("posted " + std::to_string(i));
  expected.push_back("outside 3");
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(own.reasons.empty());
  EXPECT_EQ(outside.reasons, std::vector<Refusal>(50, Refusal::kBusy));
}

// Own work still waiting for room when the pool stops is refused stopped,
// each task told once; none runs after Stop.
TEST(QuarnelUpdateTest, OwnWorkStillWaitingWhenThePoolStopsIsRefusedStopped) {
  QuarnelUpdate update;
  update.set_queue_bound(1);
  ASSERT_TRUE(update.Init());
  Latch release;
  Latch holding;
  std::atomic<int> ran{0};
  Told told;
  ASSERT_TRUE(update.Submit([&] {
    holding.Set();
    release.Wait();
  }));
  ASSERT_TRUE(holding.Wait());
  ASSERT_TRUE(update.Submit([&] { ++ran; }));  // fills the queue
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(update.Submit([&] { ++ran; }, told.Callback()));
  std::thread stopper([&] { update.Stop(); });
  EXPECT_TRUE(PollUntil([&] { return !update.Submit([] {}); }));  // stopping
  release.Set();
  stopper.join();
  EXPECT_EQ(ran.load(), 1);  // queued before Stop: ran
  EXPECT_EQ(told.reasons, std::vector<Refusal>(5, Refusal::kStopped));
}

}  // namespace
}  // namespace dovex::orvo::store::qn
