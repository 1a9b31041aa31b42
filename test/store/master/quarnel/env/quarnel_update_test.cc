#include "store/master/quarnel/env/quarnel_update.h"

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
#include "common/sysutils.h"
#include "log_test_support.h"
#include "pumped_update_runner.h"
#include "sync_test_support.h"

namespace dovex::orvo::store::qn {
namespace {

using dovex::orvo::testing::Counter;
using dovex::orvo::testing::Latch;
using dovex::orvo::testing::PollUntil;
using Refusal = QuarnelUpdate::Refusal;

// What a refusal told, and where.
struct Told {
  std::vector<Refusal> reasons;  // read once the refusing threads are done
  std::vector<std::thread::id> threads;
  QuarnelUpdate::OnRefused Callback() {
    return [this](Refusal why) {
      std::lock_guard<std::mutex> lock(mu);
      reasons.push_back(why);
      threads.push_back(std::this_thread::get_id());
    };
  }
  // Refusals so far, while another thread may still be refusing.
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return reasons.size();
  }
  std::mutex mu;
};

// Holds the update thread in a task until `release` is set; true once the
// task runs.
bool HoldTheThread(QuarnelUpdate& update, Latch& release) {
  auto holding = std::make_shared<Latch>();
  return update.Submit([holding, &release] {
           holding->Set();
           release.Wait();
         }) &&
         holding->Wait();
}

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

TEST(QuarnelUpdateTest, StopLetsTheRunningTaskEndAndRefusesWhatWaits) {
  QuarnelUpdate update;
  auto token = std::make_shared<int>(0);
  // Refused before Init: the task is destroyed without running.
  EXPECT_FALSE(update.Submit([token] { ++*token; }));
  EXPECT_EQ(1, token.use_count());
  ASSERT_TRUE(update.Init());

  Latch release;
  Latch holding;
  std::atomic<int> ran{0};
  std::atomic<bool> inner_refused{false};
  ASSERT_TRUE(update.Submit([&] {
    holding.Set();
    release.Wait();
    ++ran;
    // Submitted while Stop waits for this task: refused.
    inner_refused = !update.Submit([&] { ++ran; });
  }));
  ASSERT_TRUE(holding.Wait());
  Told told;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(update.Submit([&] { ++ran; }, told.Callback()));
  ASSERT_TRUE(update.SubmitLiveness([&] { ++ran; }, told.Callback()));
  ASSERT_TRUE(update.SubmitFromOutside([&] { ++ran; }, told.Callback()));

  std::thread stopper([&] { update.Stop(); });
  // Everything waiting is refused on the stopping thread before it waits for
  // the running task; new tasks are refused from then on.
  EXPECT_TRUE(PollUntil([&] { return told.count() == 6; }, std::chrono::seconds(30)));
  EXPECT_FALSE(update.Submit([] {}));
  release.Set();
  stopper.join();

  EXPECT_EQ(1, ran.load());
  EXPECT_TRUE(inner_refused.load());
  EXPECT_EQ(told.reasons, std::vector<Refusal>(6, Refusal::kStopped));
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
  ASSERT_TRUE(HoldTheThread(update, release));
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
  EXPECT_TRUE(PollUntil([&] { return ran.load() == queued; }, std::chrono::seconds(30)));
  update.Stop();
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

// A task that keeps the thread on a core past the bound is told in the log,
// by its own CPU time: one that waits as long (asleep, or behind the other
// work of a busy machine) is not.
TEST(QuarnelUpdateTest, ATaskLongOnTheCpuIsLoggedOneLongAsleepIsNot) {
  Logger::SetCoreSeverityLvl(logger::trace);
  dovex::orvo::testing::LogCapture capture;
  QuarnelUpdate update(nullptr, "timed pool");
  update.set_long_task_cpu(std::chrono::milliseconds(30));
  ASSERT_TRUE(update.Init());
  const auto lines = [&] {
    int n = 0;
    for (const auto& record : capture.Records()) {
      n += record.message.find("timed pool: a task ran ") != std::string::npos;
    }
    return n;
  };
  Latch slept, spun;
  ASSERT_TRUE(update.Submit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    slept.Set();
  }));
  ASSERT_TRUE(slept.Wait());
  ASSERT_TRUE(update.Submit([&] {
    const auto start = common::sysutils::ThreadCpuTime();
    while (common::sysutils::ThreadCpuTime() - start < std::chrono::milliseconds(40)) {
    }
    spun.Set();
  }));
  ASSERT_TRUE(spun.Wait());
  update.Stop();  // the line is written before the next task is handed on
  EXPECT_EQ(lines(), 1);
  EXPECT_NE(capture.LastFrom("timed pool: a task ran ").find(" ms on the CPU."), std::string::npos);
}

// Each door keeps its own room: outside work at its bound (by count, or by
// what its requests hold) is refused busy, while the master's own work, the
// further slices of admitted calls and liveness calls still get in; each
// class runs in its own submission order.
TEST(QuarnelUpdateTest, OutsideWorkPastItsBoundIsRefusedWhileOtherClassesGetIn) {
  QuarnelUpdate update;
  update.set_queue_bound(3);
  update.set_outside_budget(1000);
  update.set_liveness_bound(2);
  ASSERT_TRUE(update.Init());
  Latch release;
  ASSERT_TRUE(HoldTheThread(update, release));

  std::mutex mu;
  std::map<std::string, std::vector<int>> order;  // class -> task numbers in run order
  auto note = [&](std::string lane, int n) {
    return [&, lane, n] {
      std::lock_guard<std::mutex> lock(mu);
      order[lane].push_back(n);
    };
  };
  Told outside;
  Told others;
  // A call alone is admitted whatever it holds; the next one past the
  // budget is refused, one within it is not.
  EXPECT_TRUE(update.SubmitFromOutside(note("outside", 1), outside.Callback(), 5000));
  EXPECT_FALSE(update.SubmitFromOutside(note("outside", 0), outside.Callback(), 10));
  update.set_outside_budget(5100);
  EXPECT_TRUE(update.SubmitFromOutside(note("outside", 2), outside.Callback(), 100));
  EXPECT_TRUE(update.SubmitFromOutside(note("outside", 3), outside.Callback()));
  // The count bound is reached.
  for (int i = 1; i <= 50; ++i) {
    EXPECT_FALSE(update.SubmitFromOutside(note("outside", 0), outside.Callback()));
    EXPECT_TRUE(update.Submit(note("own", i), others.Callback()));
    EXPECT_TRUE(update.ContinueOutside(note("slice", i), others.Callback()));
  }
  EXPECT_TRUE(update.SubmitLiveness(note("liveness", 1), others.Callback()));
  EXPECT_TRUE(update.SubmitLiveness(note("liveness", 2), others.Callback()));
  EXPECT_FALSE(update.SubmitLiveness(note("liveness", 0), outside.Callback()));
  release.Set();
  ASSERT_TRUE(PollUntil([&] { return update.SubmitFromOutside(note("outside", 4)); }));
  // Stop refuses what still waits: every class must have run out first.
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return order["outside"].size() == 4 && order["own"].size() == 50 &&
           order["slice"].size() == 50 && order["liveness"].size() == 2;
  }));
  update.Stop();

  std::vector<int> fifty(50);
  for (int i = 0; i < 50; ++i) fifty[i] = i + 1;
  EXPECT_EQ(order["own"], fifty);
  EXPECT_EQ(order["slice"], fifty);
  EXPECT_EQ(order["liveness"], (std::vector<int>{1, 2}));
  EXPECT_EQ(order["outside"], (std::vector<int>{1, 2, 3, 4}));
  EXPECT_TRUE(others.reasons.empty());
  EXPECT_EQ(outside.reasons, std::vector<Refusal>(52, Refusal::kBusy));
}

// Outside calls are counted by the peer address they come from: one peer
// that filled the bound leaves room for another, whose call takes the place
// of the flood's newest (refused busy then, on the newcomer's thread), and
// the peers' calls run in turn.
TEST(QuarnelUpdateTest, APeerThatFilledTheOutsideBoundLeavesRoomForAnother) {
  constexpr PeerAddress kFlood = 0x7f000002;
  constexpr PeerAddress kNewcomer = 0x7f000003;
  QuarnelUpdate update;
  update.set_queue_bound(4);
  ASSERT_TRUE(update.Init());
  Latch release;
  ASSERT_TRUE(HoldTheThread(update, release));

  std::mutex mu;
  std::vector<std::string> ran;
  auto note = [&](std::string call) {
    return [&, call] {
      std::lock_guard<std::mutex> lock(mu);
      ran.push_back(call);
    };
  };
  Told flood;
  for (int i = 1; i <= 4; ++i) {
    EXPECT_TRUE(update.SubmitFromOutside(note("flood " + std::to_string(i)), flood.Callback(), 0, kFlood));
  }
  EXPECT_FALSE(update.SubmitFromOutside(note("flood 5"), flood.Callback(), 0, kFlood));
  Told newcomer;
  EXPECT_TRUE(update.SubmitFromOutside(note("newcomer"), newcomer.Callback(), 0, kNewcomer));
  // The flood's 5th was refused at once, its 4th gave way to the newcomer.
  EXPECT_EQ(flood.reasons, std::vector<Refusal>(2, Refusal::kBusy));
  EXPECT_EQ(flood.threads, std::vector<std::thread::id>(2, std::this_thread::get_id()));
  release.Set();
  ASSERT_TRUE(PollUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return ran.size() == 4;
  }));
  update.Stop();
  EXPECT_EQ(ran, (std::vector<std::string>{"flood 1", "newcomer", "flood 2", "flood 3"}));
  EXPECT_TRUE(newcomer.reasons.empty());
}

// An outside call handed to the update thread counts against the bound
// until it starts: no more calls from outside wait than the bound.
TEST(QuarnelUpdateTest, AnOutsideCallHandedOnCountsAgainstTheBoundUntilItStarts) {
  constexpr PeerAddress kPeer = 0x7f000002;
  dovex::orvo::testing::PumpedUpdateRunner update;
  update.set_queue_bound(2);
  int ran = 0;
  Told told;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The first is handed on at once, the second waits, the third is one
    // too many.
    EXPECT_TRUE(update.SubmitFromOutside([&] { ++ran; }, told.Callback(), 0, kPeer));
    EXPECT_TRUE(update.SubmitFromOutside([&] { ++ran; }, told.Callback(), 0, kPeer));
    EXPECT_FALSE(update.SubmitFromOutside([&] { ++ran; }, told.Callback(), 0, kPeer));
    EXPECT_EQ(update.RunPending(), 2u);
  }
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(told.reasons, std::vector<Refusal>(2, Refusal::kBusy));
}

// No class starves another: a task of the master's own that posts itself
// again for ever, and a flood of outside calls, still leave the update
// thread to a heartbeat as soon as the running task ends, and each class
// keeps being served.
TEST(QuarnelUpdateTest, NoClassStarvesAnotherUnderASelfRepostingTaskAndAFlood) {
  QuarnelUpdate update;
  ASSERT_TRUE(update.Init());
  std::atomic<bool> stop{false};
  // A heartbeat's wait: kSubmitted from when SubmitLiveness returned until
  // the heartbeat runs. Counting the other tasks that start inside it, and not
  // those after a mark taken before the call, keeps a test thread that is
  // descheduled around the call (a loaded machine) from counting them.
  enum : int { kIdle, kSubmitted, kRan };
  std::atomic<int> beat_state{kIdle};
  std::atomic<int> started_while_waiting{0};
  auto note_start = [&] {
    if (beat_state == kSubmitted) ++started_while_waiting;
  };
  std::atomic<int> own_runs{0};
  std::function<void()> repost = [&] {
    note_start();
    ++own_runs;
    std::this_thread::sleep_for(std::chrono::microseconds(200));  // a busy task
    if (!stop) update.Submit(repost);
  };
  ASSERT_TRUE(update.Submit(repost));
  std::atomic<int> outside_runs{0};
  std::thread flood([&] {
    while (!stop) {
      update.SubmitFromOutside([&] {
        note_start();
        ++outside_runs;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      });
    }
  });
  // Each heartbeat runs as soon as the task running when it came ends: at
  // most one other task (one chosen just as it came) starts while it waits,
  // whatever the heartbeats before it were charged.
  for (int beat = 0; beat < 20; ++beat) {
    started_while_waiting = 0;
    beat_state = kIdle;
    Latch ran;
    ASSERT_TRUE(update.SubmitLiveness([&] {
      beat_state = kRan;
      ran.Set();
    }));
    int idle = kIdle;
    beat_state.compare_exchange_strong(idle, kSubmitted);  // unless it ran already
    ASSERT_TRUE(ran.Wait());
    EXPECT_LE(started_while_waiting.load(), 1) << "beat " << beat;
    // The next beat comes once this one has ended and been charged, which
    // the next task's start shows: one submitted while this one still runs
    // is a burst, and shares its time with the others by the weights.
    const int others = own_runs + outside_runs;
    ASSERT_TRUE(PollUntil([&] { return own_runs + outside_runs > others; }, std::chrono::seconds(30)));
  }
  const int own_mark = own_runs;
  const int outside_mark = outside_runs;
  ASSERT_TRUE(PollUntil([&] { return own_runs > own_mark + 40 && outside_runs > outside_mark + 5; },
                        std::chrono::seconds(30)));
  stop = true;
  flood.join();
  update.Stop();
}

}  // namespace
}  // namespace dovex::orvo::store::qn
