/*
 * Checks when SafeTimer finishes its contexts, and that it deletes each one it was given, whether
 * fired, cancelled, dropped or refused. Probes write their finish and their destruction to a
 * Journal, which the test thread waits on and compares. The order of the entries thus shows both
 * the firing order and the lifetime of each context. Tests about pending events use a delay of
 * 60'000, far beyond the test's run, so that only a cancel or a shutdown can end them.
 */
#include "common/safe_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sync_test_support.h"

namespace {

using namespace std::chrono_literals;
using dovex::orvo::testing::Latch;

// What happened to the contexts of one test, with a way to wait for it.
class Journal {
 public:
  void Record(const std::string& what) {
    std::lock_guard<std::mutex> guard(mu_);
    entries_.push_back(what);
    cv_.notify_all();
  }
  // Waits until `n` entries are recorded; false after 10 s.
  bool WaitFor(size_t n) {
    // The predicate looks at the count first, so entries recorded before the call are not missed.
    // More than `n` entries also satisfy it.
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return entries_.size() >= n; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(mu_);
    return entries_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> entries_;
};

// Records "name" when finished and "~name" when destroyed.
class Probe : public Context {
 public:
  Probe(Journal* journal, std::string name, std::function<void()> work = {})
      : journal_(journal), name_(std::move(name)), work_(std::move(work)) {}
  ~Probe() override { journal_->Record("~" + name_); }
  void Finish(int r) override {
    EXPECT_EQ(r, 0);
    // The work runs before the name is recorded, so a test that sees the name knows the work is
    // done.
    if (work_) work_();
    journal_->Record(name_);
  }

 private:
  // Not owned. The destructor still writes to it, so tests declare the journal before the timer
  // and it outlives the contexts.
  Journal* journal_;
  std::string name_;
  std::function<void()> work_;
};

TEST(SafeTimerTest, FiresOnceInTimeOrderAtOrAfterItsTime) {
  Journal journal;
  SafeTimer timer;
  // The lead of 50 ms leaves time to add all six events before the first, "a", is due at 60 ms.
  // They are added out of order, so the timer has to sort them.
  const auto base = SafeTimer::Clock::now() + 50ms;
  struct Case {
    const char* name;
    std::chrono::milliseconds offset;
  } cases[] = {{"c", 30ms}, {"a", 10ms}, {"b", 20ms}, {"d1", 40ms}, {"d2", 40ms}, {"d3", 40ms}};
  std::vector<std::string> late;
  std::mutex late_mu;
  for (const Case& c : cases) {
    const auto due = base + c.offset;
    const std::string name = c.name;
    // Completions only note an early firing here; the test thread checks the list after the
    // shutdown. d1, d2 and d3 share one due time and must fire in the order they were added.
    timer.AddEventAt(due, new Probe(&journal, name, [&late, &late_mu, due, name] {
                       if (SafeTimer::Clock::now() < due) {
                         std::lock_guard<std::mutex> guard(late_mu);
                         late.push_back(name);
                       }
                     }));
  }
  // Six probes with two entries each, the finish and the destruction.
  ASSERT_TRUE(journal.WaitFor(12));
  timer.ShutDown();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"a", "~a", "b", "~b", "c", "~c", "d1", "~d1",
                                                         "d2", "~d2", "d3", "~d3"}));
  EXPECT_TRUE(late.empty()) << "fired before its time: " << late.front();
}

TEST(SafeTimerTest, ZeroOrNegativeDelayFiresPromptly) {
  Journal journal;
  SafeTimer timer;
  timer.AddEventAfter(0, new Probe(&journal, "zero"));
  // Waiting for both entries before adding the next event fixes the order compared at the end.
  ASSERT_TRUE(journal.WaitFor(2));
  timer.AddEventAfter(-500, new Probe(&journal, "negative"));
  ASSERT_TRUE(journal.WaitFor(4));
  timer.ShutDown();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"zero", "~zero", "negative", "~negative"}));
}

TEST(SafeTimerTest, CancelDeletesWithoutFinishingAndOnlyOnce) {
  Journal journal;
  SafeTimer timer;
  Context* pending = timer.AddEventAfter(60'000, new Probe(&journal, "pending"));
  ASSERT_NE(pending, nullptr);
  EXPECT_TRUE(timer.CancelEvent(pending));
  // Read without waiting: CancelEvent has deleted the context by the time it returns.
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"~pending"}));
  // The context is gone, and the timer answers false for an event it no longer holds. The same
  // holds below for one that has fired.
  EXPECT_FALSE(timer.CancelEvent(pending));

  Context* fired = timer.AddEventAfter(0, new Probe(&journal, "fired"));
  ASSERT_TRUE(journal.WaitFor(3));
  EXPECT_FALSE(timer.CancelEvent(fired));
  EXPECT_FALSE(timer.CancelEvent(nullptr));
  timer.ShutDown();
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"~pending", "fired", "~fired"}));
}

TEST(SafeTimerTest, FinishMayRearmOnTheSameTimer) {
  Journal journal;
  SafeTimer timer;
  // An earlier event added from a completion while a later one is pending
  // must wake the sleeping thread for its own time.
  timer.AddEventAfter(60'000, new Probe(&journal, "far"));
  timer.AddEventAfter(0, new Probe(&journal, "first", [&] {
                        timer.AddEventAfter(5, new Probe(&journal, "second"));
                      }));
  // Four entries are the two short events; "far" is still pending and is deleted, unfinished, by
  // the shutdown.
  ASSERT_TRUE(journal.WaitFor(4));
  EXPECT_EQ(journal.Entries(), (std::vector<std::string>{"first", "~first", "second", "~second"}));
  timer.ShutDown();
  EXPECT_EQ(journal.Entries().back(), "~far");
}

TEST(SafeTimerTest, ShutDownDropsPendingAndRefusesLaterEvents) {
  Journal journal;
  SafeTimer timer;
  timer.AddEventAfter(60'000, new Probe(&journal, "x"));
  timer.AddEventAfter(60'000, new Probe(&journal, "y"));
  timer.ShutDown();
  auto entries = journal.Entries();
  // The order in which a shutdown drops pending events is left open, so the entries are sorted
  // first.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"~x", "~y"}));

  // A refused event returns null, yet its context is deleted all the same: the caller gives it up
  // in either case and must not delete it.
  EXPECT_EQ(timer.AddEventAfter(0, new Probe(&journal, "late")), nullptr);
  EXPECT_EQ(journal.Entries().back(), "~late");
  EXPECT_EQ(journal.Entries().size(), 3u);
}

TEST(SafeTimerTest, CancelAllWaitsForTheRunningCompletion) {
  Journal journal;
  SafeTimer timer;
  Latch entered;
  Latch dropped;
  std::atomic<bool> finished{false};
  // The pending event's destructor tells the running one that CancelAllEvents
  // is under way; the running one then ends. CancelAllEvents must not return
  // before it has.
  class DropSignal : public Context {
   public:
    explicit DropSignal(Latch* latch) : latch_(latch) {}
    ~DropSignal() override { latch_->Set(); }
    void Finish(int) override {}

   private:
    Latch* latch_;
  };
  timer.AddEventAfter(0, new Probe(&journal, "running", [&] {
                        entered.Set();
                        // Holds the completion open until the pending event is destroyed.
                        // CancelAllEvents must therefore drop pending events before it waits for
                        // the running one, or neither would move on.
                        EXPECT_TRUE(dropped.Wait());
                        finished = true;
                      }));
  ASSERT_TRUE(entered.Wait());
  timer.AddEventAfter(60'000, new DropSignal(&dropped));
  timer.CancelAllEvents();
  // Checked with no further wait, so it holds only if CancelAllEvents waited for the completion.
  EXPECT_TRUE(finished);
  timer.ShutDown();
}

TEST(SafeTimerTest, ManyThreadsAddAndCancelEveryContextDeletedOnce) {
  Journal journal;
  SafeTimer timer;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = std::to_string(t) + "." + std::to_string(i);
        Context* ctx = timer.AddEventAfter(i % 3, new Probe(&journal, name));
        // Delays of 0, 1 and 2 make the cancel race with the firing. Either may win, so the result
        // is not checked.
        if (i % 2 == 0) timer.CancelEvent(ctx);
      }
    });
  }
  for (auto& th : threads) th.join();
  timer.ShutDown();
  // Each context is either finished and deleted, or deleted alone: never
  // finished twice, never lost.
  std::map<std::string, int> finished, deleted;
  for (const auto& e : journal.Entries()) {
    if (e[0] == '~') ++deleted[e.substr(1)];
    else ++finished[e];
  }
  // Names are unique, so 4 * 200 = 800 distinct deletions are due. The number finished depends on
  // the race and on the shutdown, so only repeats are checked there.
  EXPECT_EQ(deleted.size(), size_t{kThreads * kPerThread});
  for (const auto& [name, n] : deleted) EXPECT_EQ(n, 1) << name;
  for (const auto& [name, n] : finished) EXPECT_EQ(n, 1) << name;
}

}  // namespace
