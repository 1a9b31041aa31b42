// A guarded record against a store whose asynchronous writes complete when the
// test says so: synchronous saves, asynchronous writes and the rewrites from
// memory, interleaved with answers stored, refused, lost or never given and
// with changes from outside. Whatever the order, no write answered "Success"
// is ever overwritten by an older one, and once the store answers again it
// ends holding memory.
#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "held_store.h"
#include "seeded_text_support.h"
#include "store/master/common/guarded_record.h"

namespace dovex::orvo::store {
namespace {

constexpr char kKey[] = "/test/record";

// Memory is a version that every change raises; the record holds "v<version>".
class RecordWorld {
 public:
  RecordWorld() {
    store_.Hold(true);
    GuardedRecord::Executors executors{
        [this](std::function<void()> task) { posted_.push_back(std::move(task)); },
        [this](uint32_t, std::function<void()> task) { timers_.push_back(std::move(task)); }};
    record_ = std::make_shared<GuardedRecord>(kKey, "test record", &store_, Filler(),
                                              std::move(executors));
  }

  // One step of a script (see the table below); false for an unknown word.
  bool Step(const std::string& word) {
    if (word == "sync" || word == "sync?" || word == "sync!") {
      store_.UnanswerSyncWrites(word == "sync?");
      store_.FailSyncWrites(word == "sync!");
      const int before = memory_;
      const int version = memory_ = ++versions_;
      Answered(record_->WriteSync(Filled()), before, version);
      store_.UnanswerSyncWrites(false);
      store_.FailSyncWrites(false);
    } else if (word == "async") {
      const int before = memory_;
      const int version = memory_ = ++versions_;
      record_->Write(
          Filled(),
          [this, before, version](const RecordWriteResult& result) {
            Answered(result, before, version);
          },
          Filler());
    } else if (word == "queue") {
      queued_.push_back(++versions_);
      if (queued_.size() == 1) WriteQueued();
    } else if (word == "tick") {
      FireTimers();
    } else if (word == "stored") {
      store_.Complete(0);
    } else if (word == "refused") {
      store_.Complete(0, false, "etcdserver: mvcc: database space exceeded");
    } else if (word == "lost") {
      store_.CompleteLanded(0, "Deadline Exceeded");
    } else if (word == "unanswered") {
      store_.CompleteUnanswered(0, "Deadline Exceeded");
    } else if (word == "outside") {
      store_.Put(kKey, "outside");
      outside_ = true;
    } else if (word == "deleted") {
      std::string error;
      store_.DeleteDataFromDBSync(kKey, &error);
      outside_ = true;
    } else {
      return false;
    }
    Drain();
    return true;
  }

  // The store answers everything from now on, and the rewrites run.
  void Settle() {
    for (int round = 0; round < 100 && (!store_.Pending().empty() || !timers_.empty());
         ++round) {
      if (!store_.Pending().empty()) {
        store_.Complete(0);
      } else {
        FireTimers();
      }
      Drain();
      CheckNothingAnsweredIsLost("settling");
    }
  }

  // The version the store holds; -1 for none of this master's.
  int Stored() const {
    const std::string value = store_.Get(kKey);
    if (value.size() < 2 || value[0] != 'v') return -1;
    return std::stoi(value.substr(1));
  }
  void CheckNothingAnsweredIsLost(const std::string& when) const {
    if (outside_ || newest_success_ == 0) return;
    EXPECT_GE(Stored(), newest_success_) << when << ": v" << newest_success_
                                         << " was answered \"Success\"";
  }
  bool Quiet() const { return store_.Pending().empty() && timers_.empty(); }
  int memory() const { return memory_; }
  GuardedRecord& record() { return *record_; }

 private:
  GuardedRecord::Fill Filler() {
    return [this](RecordWrite* write) {
      *write = Filled();
      return true;
    };
  }
  RecordWrite Filled() const {
    RecordWrite write;
    write.records = {{kKey, "v" + std::to_string(memory_)}};
    return write;
  }
  // A change the store refused is taken back, unless a later one followed.
  void Answered(const RecordWriteResult& result, int before, int version) {
    if (result.stored) {
      newest_success_ = std::max(newest_success_, version);
      outside_ = false;
    } else if (!result.unknown && memory_ == version) {
      memory_ = before;
    }
  }
  // The pool list's way: one write at a time, carrying memory with its
  // change, which memory takes once the write is stored or may be.
  void WriteQueued() {
    const int version = queued_.front();
    auto with_change = [version](RecordWrite* write) {
      write->records = {{kKey, "v" + std::to_string(version)}};
      return true;
    };
    RecordWrite write;
    with_change(&write);
    record_->Write(
        std::move(write),
        [this, version](const RecordWriteResult& result) {
          if (result.stored) newest_success_ = std::max(newest_success_, version);
          if (result.stored) outside_ = false;
          if (result.stored || result.unknown) memory_ = version;
          queued_.pop_front();
          if (!queued_.empty()) WriteQueued();
        },
        with_change);
  }
  void Drain() {
    while (!posted_.empty()) {
      std::function<void()> task = std::move(posted_.front());
      posted_.pop_front();
      task();
    }
  }
  void FireTimers() {
    std::vector<std::function<void()>> due;
    due.swap(timers_);
    for (auto& task : due) task();
  }

  testing::HeldStore store_;
  std::shared_ptr<GuardedRecord> record_;
  std::deque<std::function<void()>> posted_;
  std::vector<std::function<void()>> timers_;
  std::deque<int> queued_;  // versions of "queue" not ended yet, in order
  int memory_ = 0;
  int versions_ = 0;
  int newest_success_ = 0;
  bool outside_ = false;  // changed from outside since the last "Success"
};

// Words: "sync" a change saved synchronously, answered by the store at once
// ("sync?" without an answer, "sync!" refused); "async" a change written
// asynchronously; "tick" the rewrites' timers fire; "stored", "refused",
// "lost" (landed, its answer lost), "unanswered" (not landed, no answer) the
// oldest write held by the store ends so; "outside" and "deleted" a change
// of the record from outside.
TEST(GuardedRecordTest, NoWriteAnsweredSuccessIsOverwrittenByAnOlderOne) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"a rewrite answered after a later save", "sync? tick sync stored"},
      {"a rewrite whose answer was lost, after a later save", "sync? tick sync unanswered"},
      {"a rewrite landed late, before a save", "sync? tick lost sync"},
      {"a write answered after a later save", "async sync stored"},
      {"a write waiting behind a rewrite, past a save", "sync? tick async sync stored"},
      {"a write filled before an unanswered save meets an outside change",
       "async sync? outside stored"},
      {"a write filled before an unanswered save is stored on its second send",
       "async sync? unanswered stored"},
      {"an older rewrite lands on a record deleted after a save", "sync? tick sync deleted stored"},
      {"an unanswered rewrite sent again and stored", "sync? tick unanswered stored"},
      {"refused writes", "sync! async refused sync"},
      {"a rewrite refused, then a save", "sync? tick refused sync tick"},
      {"an outside change under a save", "sync outside sync async stored"},
      {"a second write sent before a save, answered after it", "async async stored sync stored"},
  };
  for (const auto& c : cases) {
    RecordWorld world;
    std::istringstream words(c.script);
    std::string word;
    while (words >> word) {
      ASSERT_TRUE(world.Step(word)) << c.name << ": " << word;
      world.CheckNothingAnsweredIsLost(std::string(c.name) + ", after " + word);
    }
    world.Settle();
    ASSERT_TRUE(world.Quiet()) << c.name;
    EXPECT_EQ(world.Stored(), world.memory()) << c.name;
    EXPECT_FALSE(world.record().rewrite_pending()) << c.name;
  }
}

// Random scripts, each in one of the two ways callers write a record: the
// topology's (memory changed first, saved synchronously, taken back when
// refused) and the pool list's (queued, one asynchronous write at a time).
TEST(GuardedRecordTest, RandomScriptsOfCallersNeverLoseAnAnsweredWrite) {
  const std::vector<std::string> ways[] = {
      {"sync", "sync", "sync?", "sync!", "tick", "stored", "refused", "lost", "unanswered",
       "outside", "deleted"},
      {"queue", "queue", "queue", "tick", "stored", "stored", "refused", "lost", "unanswered",
       "outside", "deleted"}};
  dovex::orvo::testing::Draw draw(20261216);
  for (const auto& words : ways) {
    for (int run = 0; run < 3000; ++run) {
      RecordWorld world;
      std::string script;
      for (int step = 0; step < 14; ++step) {
        const std::string& word = words[draw.Below(static_cast<uint32_t>(words.size()))];
        script += word + " ";
        ASSERT_TRUE(world.Step(word));
        world.CheckNothingAnsweredIsLost(script);
      }
      // A last change, so that an outside change is not the last word.
      ASSERT_TRUE(world.Step(words.front()));
      world.Settle();
      ASSERT_TRUE(world.Quiet()) << script;
      ASSERT_EQ(world.Stored(), world.memory()) << script;
      ASSERT_FALSE(world.record().rewrite_pending()) << script;
    }
  }
}

// A task given to AfterStored waits for a write filled after it: an older
// write stored meanwhile does not hold what memory held when it was given.
TEST(GuardedRecordTest, AfterStoredWaitsForAWriteFilledLater) {
  RecordWorld world;
  ASSERT_TRUE(world.Step("async"));
  int ran = 0;
  world.record().AfterStored([&ran] { ++ran; });
  ASSERT_TRUE(world.Step("async"));
  ASSERT_TRUE(world.Step("stored"));
  EXPECT_EQ(ran, 0);
  ASSERT_TRUE(world.Step("stored"));
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace dovex::orvo::store
