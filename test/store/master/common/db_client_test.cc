// The store client against a real etcd, against the in-memory coordination
// client that manager tests use (which must behave as etcd does), and against
// a key-value component that fails on purpose.
#include "store/master/common/db_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <utility>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "store/master/common/leader_fence.h"
#include "common/logger.h"
#include "etcd_server.h"
#include "log_test_support.h"
#include "memory_coordination_client.h"
#include "program_config_test_support.h"
#include "store/master/common/fenced_client.h"
#include "sync_test_support.h"
#include "tcp_relay.h"

namespace dovex::orvo::store {
namespace {

namespace coord = common::coordinator;

// What an asynchronous operation reported.
struct Outcome {
  testing::Latch done;
  bool ok = false;
  std::string text;
  // The callback holds a pointer to this object, so the Outcome must stay alive and in place until
  // the operation has reported. The latch is set last: a caller that has returned from done.Wait()
  // may read ok and text without a lock.
  DBCallback Callback() {
    return [this](bool o, const std::string& t) {
      ok = o;
      text = t;
      done.Set();
    };
  }
};

// Goes through DBClient's own Init with an endpoint, where the fixture below hands over a ready
// client. The server is declared before the client, so it is destroyed after it.
class DBClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.Start());
    ASSERT_TRUE(db_.Init(etcd_.endpoint()));
  }

  testing::EtcdServer etcd_;
  DBClient db_;
};

// The key-value operations, on each backend.
class DBClientKeyValueTest : public ::testing::TestWithParam<std::string> {
 protected:
  // The test parameter picks the backend. Both are handed over through SetClient, so the same
  // DBClient code runs on each and a difference in results comes from the backend.
  void SetUp() override {
    if (GetParam() == "etcd") {
      ASSERT_TRUE(etcd_.Start());
      client_ = coord::Builder("etcd", etcd_.endpoint()).NewClient();
      ASSERT_NE(client_, nullptr);
    } else {
      client_ = std::make_shared<testing::MemoryCoordinationClient>();
    }
    db_.SetClient(client_);
  }

  // The store's revision now.
  int64_t Revision() { return client_->kv()->Get("/").Get().revision; }

  // Reads through the unfenced client, so it works whatever state a fence is in. A missing key and
  // a key with an empty value both come back as "", so a test that must tell them apart can't do
  // it with this helper.
  std::string Stored(const std::string& key) {
    std::string value, error;
    EXPECT_TRUE(db_.LoadDataByKeyFromDB(key, &value, &error)) << error;
    return value;
  }

  testing::EtcdServer etcd_;
  std::shared_ptr<coord::Client> client_;
  DBClient db_;  // unfenced
};

// The parameter itself becomes the suffix of the test's name, so a new backend's name must be
// unique and made of letters, digits and underscores, as GoogleTest demands.
INSTANTIATE_TEST_SUITE_P(Backends, DBClientKeyValueTest, ::testing::Values("etcd", "memory"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST_P(DBClientKeyValueTest, SavesLoadsAndDeletesKeys) {
  // Filled in beforehand so that the check further down shows that neither a successful save nor a
  // successful load writes to the error text.
  std::string error = "untouched";
  // The value has a zero byte in the middle and an explicit length of 3. A path that handled it as
  // a C string would store or return just "v".
  ASSERT_TRUE(db_.SaveDataToDBSync("/qn/a", std::string("v\0x", 3), &error));
  EXPECT_EQ(Stored("/qn/a"), std::string("v\0x", 3));

  // A missing key reads as an empty value; the error text is left alone.
  std::string value = "old";
  EXPECT_TRUE(db_.LoadDataByKeyFromDB("/qn/missing", &value, &error));
  EXPECT_EQ(value, "");
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(db_.LoadDataByKeyFromDB("/qn/missing", &value, nullptr));

  EXPECT_TRUE(db_.DeleteDataFromDBSync("/qn/a", &error));
  EXPECT_TRUE(db_.DeleteDataFromDBSync("/qn/a", &error));  // gone already: fine
  EXPECT_EQ(Stored("/qn/a"), "");

  Outcome saved;
  db_.SaveDataToDB("/qn/b", "async", saved.Callback());
  ASSERT_TRUE(saved.done.Wait());
  EXPECT_TRUE(saved.ok);
  EXPECT_EQ(saved.text, "");
  EXPECT_EQ(Stored("/qn/b"), "async");

  Outcome deleted;
  db_.DeleteDataFromDB("/qn/b", deleted.Callback());
  ASSERT_TRUE(deleted.done.Wait());
  EXPECT_TRUE(deleted.ok);
  EXPECT_EQ(Stored("/qn/b"), "");
}

TEST_P(DBClientKeyValueTest, AsyncWritesNumberTheirLogLinesWhileThePrintSwitchIsOn) {
  testing::LogCapture capture;
  // Opened up to trace so that the dbcall lines are captured even if they are logged at a low
  // severity.
  Logger::SetCoreSeverityLvl(logger::trace);
  // Goes through all captured records again on each call, so the count is a running total: 4 after
  // two writes, and still 4 after the quiet one.
  const auto dbcall_lines = [&capture] {
    std::vector<std::string> lines;
    for (const auto& r : capture.Records()) {
      if (r.message.find("dbcall") != std::string::npos) lines.push_back(r.message);
    }
    return lines;
  };

  Outcome first, second;
  db_.SaveDataToDB("/qn/n", "1", first.Callback());
  // The second write starts only after the first has reported, which fixes the order of the lines
  // as start, end, start, end. The count of 4 also requires that an end line is logged before the
  // callback runs.
  ASSERT_TRUE(first.done.Wait());
  db_.DeleteDataFromDB("/qn/n", second.Callback());
  ASSERT_TRUE(second.done.Wait());
  const std::vector<std::string> lines = dbcall_lines();
  ASSERT_EQ(lines.size(), 4u);
  std::smatch start, end;
  const std::regex start_line("key=/qn/n, dbcall start seq\\(([0-9]+)\\)\\.$");
  const std::regex end_line("dbcall end seq\\(([0-9]+)\\)\\.$");
  ASSERT_TRUE(std::regex_search(lines[0], start, start_line)) << lines[0];
  ASSERT_TRUE(std::regex_search(lines[1], end, end_line)) << lines[1];
  EXPECT_EQ(start[1], end[1]);
  std::smatch next;
  ASSERT_TRUE(std::regex_search(lines[2], next, start_line)) << lines[2];
  // Only the step from one operation to the next is checked, not the number itself, since earlier
  // operations in the same process may have moved the counter on.
  EXPECT_EQ(std::stoull(next[1]), std::stoull(start[1]) + 1);

  // The switch is a global setting, not part of this client, so it is turned on again once the
  // quiet write is done, for the tests that run later.
  SetDBPrintSwitch(false);
  Outcome quiet;
  db_.SaveDataToDB("/qn/n", "2", quiet.Callback());
  ASSERT_TRUE(quiet.done.Wait());
  SetDBPrintSwitch(true);
  EXPECT_EQ(dbcall_lines().size(), 4u);
}

TEST_P(DBClientKeyValueTest, SynchronousAnswersCarryTheRevisionAndTheKeyCount) {
  std::string error;
  DBAnswer put;
  // A leftover from an earlier call: the answer must be reset by the save, not just filled in
  // where the store had something to say.
  put.prev_value = "stale";
  ASSERT_TRUE(db_.SaveDataToDBSync("/qn/r/a", "1", &error, &put)) << error;
  EXPECT_EQ(put.revision, Revision());
  EXPECT_EQ(put.code, 0);
  EXPECT_EQ(put.prev_value, "");  // a plain put does not ask for the old value
  ASSERT_TRUE(db_.SaveDataToDBSync("/qn/r/b", "2", &error)) << error;
  // Lies outside "/qn/r/", so the prefix read below must count 2 keys although 3 were stored.
  ASSERT_TRUE(db_.SaveDataToDBSync("/qn/s", "3", &error)) << error;

  std::string value;
  std::vector<std::string> values;
  const struct {
    const char* what;
    std::function<bool(DBAnswer*)> read;
    size_t kv_count;
  } cases[] = {
      {"a key", [&](DBAnswer* a) { return db_.LoadDataByKeyFromDB("/qn/r/a", &value, &error, a); },
       1},
      {"a missing key",
       [&](DBAnswer* a) { return db_.LoadDataByKeyFromDB("/qn/r/x", &value, &error, a); }, 0},
      {"a prefix",
       [&](DBAnswer* a) { return db_.LoadDataByPrefixFromDB("/qn/r/", &values, &error, a); }, 2},
  };
  for (const auto& c : cases) {
    DBAnswer answer;
    // A code no successful read would leave behind, so the 0 expected below shows that the read
    // overwrote it.
    answer.code = 99;
    ASSERT_TRUE(c.read(&answer)) << c.what << ": " << error;
    // This is the revision of the whole store at the time of the read, not that of the key:
    // "/qn/r/a" was written two puts before the latest, and a missing key has no revision of its
    // own, yet both reads report the current one.
    EXPECT_EQ(answer.revision, Revision()) << c.what;
    EXPECT_EQ(answer.code, 0) << c.what;
    EXPECT_EQ(answer.message, "") << c.what;
    EXPECT_EQ(answer.kv_count, c.kv_count) << c.what;
  }
}

TEST_P(DBClientKeyValueTest, PrefixLoadsAppendAndPagesWalkEveryKeyOnce) {
  std::string error;
  // Each value is "v" followed by its key, so a value alone tells which key it came from.
  // "/q/other" is outside the prefix and is written last, which moves the store one revision past
  // "/p/e".
  for (const char* key : {"/p/a", "/p/b", "/p/c", "/p/d", "/p/e", "/q/other"}) {
    ASSERT_TRUE(db_.SaveDataToDBSync(key, std::string("v") + key, &error)) << error;
  }
  // The entry already in the list must survive, since a prefix load appends to what the caller
  // passes in.
  std::vector<std::string> all = {"kept"};
  DBAnswer answer;
  ASSERT_TRUE(db_.LoadDataByPrefixFromDB("/p/", &all, &error, &answer));
  EXPECT_EQ(all, (std::vector<std::string>{"kept", "v/p/a", "v/p/b", "v/p/c", "v/p/d", "v/p/e"}));
  // Each value's key and when it was written.
  EXPECT_EQ(answer.keys, (std::vector<std::string>{"/p/a", "/p/b", "/p/c", "/p/d", "/p/e"}));
  ASSERT_EQ(answer.mod_revisions.size(), 5u);
  EXPECT_EQ(answer.mod_revisions.back(), answer.revision - 1);  // "/q/other" came last

  // Unlike the prefix load above, a page load replaces the list: "stale" must not show up in the
  // first page.
  std::vector<std::string> page = {"stale"};
  std::string next;
  std::vector<std::vector<std::string>> pages;
  bool more = db_.LoadDataByPrefixInitialPosition("/p/", 2, &page, &next, &error);
  pages.push_back(page);
  // The next start key is the last key returned plus a zero byte, the smallest key that sorts
  // after it. The following page therefore begins at "/p/c" and neither repeats "/p/b" nor skips a
  // key.
  EXPECT_EQ(next, std::string("/p/b\0", 5));
  // True means that more keys follow, not that the page holds something. With five keys and a
  // limit of 2 the calls return true, true and false, and the last one still delivers "/p/e", so
  // the page is stored before the result is tested again.
  while (more) {
    more = db_.LoadDataByPrefixMiddlePosition(next, "/p/", 2, &page, &next, &error);
    pages.push_back(page);
  }
  EXPECT_EQ(error, "");  // the end of the keys, not a failed read
  EXPECT_EQ(pages, (std::vector<std::vector<std::string>>{
                       {"v/p/a", "v/p/b"}, {"v/p/c", "v/p/d"}, {"v/p/e"}}));

  // A page past the last key is empty: nothing more, and the list and the
  // start key stay as they were.
  std::string after_last = next;
  EXPECT_FALSE(db_.LoadDataByPrefixMiddlePosition(after_last, "/p/", 2, &page, &next, &error));
  EXPECT_EQ(page, (std::vector<std::string>{"v/p/e"}));
  EXPECT_EQ(next, after_last);
  EXPECT_EQ(error, "");
}

TEST_P(DBClientKeyValueTest, MovingAKeyFailsWhenTheOldKeyIsAbsentOrEmpty) {
  struct Case {
    const char* name;
    bool old_exists;
    const char* old_value;
    bool moved;
  };
  const Case cases[] = {
      {"present", true, "payload", true},
      {"absent", false, "", false},
      {"empty", true, "", false},
  };
  // The synchronous and the asynchronous move are separate methods, so each case is run through
  // both.
  for (const bool sync : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (sync ? " sync" : " async"));
      std::string error;
      // All passes share these two keys, so both are cleared first. Otherwise a "moved" left by
      // the previous pass would make a refused move look like a successful one.
      ASSERT_TRUE(db_.DeleteDataFromDBSync("/m/new", &error));
      ASSERT_TRUE(db_.DeleteDataFromDBSync("/m/old", &error));
      if (c.old_exists) {
        ASSERT_TRUE(db_.SaveDataToDBSync("/m/old", c.old_value, &error));
      }

      bool ok = false;
      std::string text;
      if (sync) {
        ok = db_.WriteNewKeyAndDelOldKeySync("/m/new", "moved", "/m/old");
      } else {
        Outcome outcome;
        db_.WriteNewKeyThenDelOldKey("/m/new", "moved", "/m/old", outcome.Callback());
        ASSERT_TRUE(outcome.done.Wait());
        ok = outcome.ok;
        text = outcome.text;
      }
      EXPECT_EQ(ok, c.moved);
      EXPECT_EQ(Stored("/m/new"), c.moved ? "moved" : "");
      // A refused move must leave the old key as it was. For the absent key the expected value is
      // "", which is how Stored reports a missing key.
      EXPECT_EQ(Stored("/m/old"), c.moved ? "" : c.old_value);
      if (!sync) {
        // Success comes with an empty text and a refusal must give a reason. The synchronous move
        // returns only a bool, so there is no text to check for it.
        EXPECT_EQ(text.empty(), c.moved) << text;
      }
    }
  }
}

// Once this master leads, each write carries its election key: a write after
// that key is gone (a successor may lead) or after the lease's deadline fails
// through the write's own failure path and changes nothing.
TEST_P(DBClientKeyValueTest, ALeadersWritesFailOnceItsElectionKeyIsGoneOrItsLeaseLapsed) {
  // The fence gets its time from this variable through the lambda in lead, so the test can let a
  // lease lapse by moving it forward, without sleeping.
  LeaderFence::TimePoint now = LeaderFence::Clock::now();
  // Each refusal below has a leader of its own: a fence that refused once
  // never holds again.
  const std::string key = "/qn/leader/694d7a1b2c3d";
  std::unique_ptr<LeaderFence> fence;
  std::unique_ptr<DBClient> client;
  DBClient* leader = nullptr;
  // A new leader on `key` as it is stored now (the client goes before the
  // fence it holds).
  const auto lead = [&] {
    client.reset();
    fence = std::make_unique<LeaderFence>([&now] { return now; });
    fence->LeaseValidFrom(now, 6);
    // The creation revision ties the fence to this one making of the key. A later put keeps it,
    // but deleting the key and making it again gives a new one, so a successor's key under the
    // same name doesn't pass for this leader's.
    fence->Lead(key, client_->kv()->Get(key).Get().kvs.front().create_revision);
    client = std::make_unique<DBClient>(fence.get());
    client->SetClient(client_);
    leader = client.get();
  };

  std::string error;
  // The election key is written through the unfenced client, because no fence leads yet and the
  // later change of leader must not depend on this one's consent.
  ASSERT_TRUE(db_.SaveDataToDBSync(key, "127.0.0.1:9001", &error)) << error;
  lead();
  ASSERT_TRUE(db_.SaveDataToDBSync("/m/old", "payload", &error)) << error;

  // Every kind of write, with whether it succeeds while the fence holds.
  struct Write {
    const char* name;
    std::function<std::pair<bool, std::string>()> run;
  };
  const auto sync = [](bool ok, const std::string& text) { return std::make_pair(ok, text); };
  // Turns an asynchronous write into the same pair of success and text that a synchronous one
  // gives. It must wait before it returns, as the callback writes into the local Outcome.
  const auto async = [](const std::function<void(DBCallback)>& start) {
    Outcome outcome;
    start(outcome.Callback());
    EXPECT_TRUE(outcome.done.Wait());
    return std::make_pair(outcome.ok, outcome.text);
  };
  // The order matters in the first pass: the deletes remove what the saves before them stored, and
  // the move uses up the "/m/old" prepared above. The lambdas look up leader when they run, so
  // after another lead() the same table works on the new client.
  const Write writes[] = {
      {"save", [&] {
         std::string text;
         const bool ok = leader->SaveDataToDBSync("/f/a", "1", &text);
         return sync(ok, text);
       }},
      {"async save", [&] { return async([&](DBCallback cb) { leader->SaveDataToDB("/f/b", "2", cb); }); }},
      {"delete", [&] {
         std::string text;
         const bool ok = leader->DeleteDataFromDBSync("/f/a", &text);
         return sync(ok, text);
       }},
      {"async delete", [&] { return async([&](DBCallback cb) { leader->DeleteDataFromDB("/f/b", cb); }); }},
      {"async move", [&] {
         return async([&](DBCallback cb) { leader->WriteNewKeyThenDelOldKey("/m/new", "moved", "/m/old", cb); });
       }},
      {"records", [&] {
         const RecordWriteResult r = leader->SaveRecordsToDBSync(RecordWrite{{{"/f/c", "3"}, {"/f/d", "4"}}});
         return sync(r.stored, r.error);
       }},
      {"async records", [&] {
         return async([&](DBCallback cb) {
           leader->SaveRecordsToDB(RecordWrite{{{"/f/e", "5"}}},
                                  [cb](const RecordWriteResult& r) { cb(r.stored, r.error); });
         });
       }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(w.name);
    const auto [ok, text] = w.run();
    EXPECT_TRUE(ok) << text;
  }
  EXPECT_EQ(Stored("/m/new"), "moved");
  // The move's own condition still counts behind the fence.
  const auto [moved_again, why] = async(
      [&](DBCallback cb) { leader->WriteNewKeyThenDelOldKey("/m/again", "x", "/m/old", cb); });
  // The first move took "/m/old" away, so this one fails although the fence holds, and it must
  // report the missing key instead of a lost leadership.
  EXPECT_FALSE(moved_again);
  EXPECT_NE(why.find("/m/old does not exist"), std::string::npos) << why;
  // So does a guard: a write behind a revision the record has left changes
  // nothing and tells when it was written.
  const int64_t written = client_->kv()->Get("/f/d").Get().kvs.front().mod_revision;
  // The guard is the key's modification revision as the writer last knew it. One less than the
  // stored value stands for a writer that missed the latest change. The result carries the actual
  // revision, with which the write is repeated successfully below.
  const RecordWriteResult late = leader->SaveRecordsToDBSync(RecordWrite{{{"/f/d", "late"}}, "/f/d", written - 1});
  EXPECT_TRUE(late.guard_failed) << late.error;
  EXPECT_EQ(late.revision, written);
  EXPECT_EQ(Stored("/f/d"), "4");
  EXPECT_TRUE(leader->SaveRecordsToDBSync(RecordWrite{{{"/f/d", "5"}}, "/f/d", written}).stored);
  // A guarded removal alike; a record removed is at revision 0 again.
  RecordWrite removal;
  removal.guard_key = "/f/d";
  removal.deletions = {"/f/d"};
  // Out of date on purpose: the guarded save just above gave "/f/d" a newer revision, so the
  // removal must be refused and "5" must stay.
  removal.guard_revision = written;
  EXPECT_TRUE(leader->SaveRecordsToDBSync(removal).guard_failed);
  EXPECT_EQ(Stored("/f/d"), "5");
  // Read again after the refusal, since only the revision the key has now lets the removal
  // through.
  removal.guard_revision = client_->kv()->Get("/f/d").Get().kvs.front().mod_revision;
  EXPECT_TRUE(leader->SaveRecordsToDBSync(removal).stored);
  EXPECT_EQ(Stored("/f/d"), "");
  // Guard revision 0 demands that the key doesn't exist, which makes this a create that succeeds
  // because the record has just been removed.
  EXPECT_TRUE(leader->SaveRecordsToDBSync(RecordWrite{{{"/f/d", "6"}}, "/f/d", 0}).stored);

  // A successor: the key went with the old lease and was made again.
  ASSERT_TRUE(db_.DeleteDataFromDBSync(key, &error));
  // Same key, but a new creation revision, so the fence set up by the first lead() no longer
  // matches it.
  ASSERT_TRUE(db_.SaveDataToDBSync(key, "127.0.0.1:9002", &error));
  // Put back so that the move's own condition is met again. A refusal below can then only come
  // from the fence.
  ASSERT_TRUE(db_.SaveDataToDBSync("/m/old", "payload", &error));
  struct Refusal {
    const char* name;
    std::function<void()> make;  // the state in which the fenced writes fail
    const char* text;
  };
  // The order of the rows counts. The first needs the leader from the start of the test, whose key
  // has just been replaced, and so has nothing to prepare. The second sets up a new leader on the
  // successor's key and moves the clock by the full 6 seconds of its lease: the key is still in
  // place, and time alone causes the refusal.
  const Refusal refusals[] = {
      // The first write finds the key gone; the fence refuses the others.
      {"election key gone", [] {}, "quarnel is not leader: its election key is gone"},
      {"lease lapsed", [&] {
         lead();
         now += std::chrono::seconds(6);
       },
       "quarnel is not leader: its lease has lapsed"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    r.make();
    // In etcd every change raises the store's revision, so an equal number after the loop rules
    // out a write to any key, including those not read back below.
    const int64_t before = Revision();
    for (const Write& w : writes) {
      SCOPED_TRACE(w.name);
      const auto [ok, text] = w.run();
      EXPECT_FALSE(ok);
      EXPECT_EQ(text, r.text);
    }
    // Kept out of the table because it returns no text that could be compared with the refusal's.
    EXPECT_FALSE(leader->WriteNewKeyAndDelOldKeySync("/m/new", "again", "/m/old"));
    EXPECT_EQ(Revision(), before);  // nothing at all was written
    EXPECT_EQ(Stored("/f/a"), "");
    EXPECT_EQ(Stored("/m/new"), "moved");
    EXPECT_EQ(Stored("/m/old"), "payload");
    // The refusal is remembered by the fence itself, which is why each row needs a fence that has
    // not refused before.
    EXPECT_TRUE(fence->refused());
  }
}

TEST_F(DBClientTest, ElectionHelpersCampaignKeepAliveAndRevoke) {
  testing::LogCapture capture;
  Logger::SetCoreSeverityLvl(logger::trace);
  int64_t lease = 0;
  ASSERT_TRUE(db_.ElectionToGrant(10, &lease));
  EXPECT_NE(lease, 0);
  // Names the election and ties it to the lease. The campaign below passes only a value, so this
  // has to come first.
  ASSERT_TRUE(db_.ElectionToNew("/election/test", lease));

  testing::Latch observed;
  std::mutex mu;
  std::string leader;
  // Observing starts before the campaign, so the win is reported to a watcher already in place.
  // The callback may run on another thread, hence the lock around leader, and the latch is set
  // only after the name is stored.
  ASSERT_TRUE(db_.ElectionToObserve("/election/test", [&](coord::LeaderResult r) {
    if (!r.error.Ok()) return;
    std::lock_guard<std::mutex> lock(mu);
    leader = r.kv.value.string();
    observed.Set();
  }));
  testing::Counter renewals;
  testing::Latch ended;
  int final_code = 0;
  // Renewals arrive as results without an error; the first result with an error ends the wait. The
  // code is stored before the latch is set, so it can be read without a lock after ended.Wait().
  ASSERT_TRUE(db_.ElectionToKeepAlive(lease, [&](const coord::LeaseKeepAliveResult& r) {
    if (r.error.Ok()) {
      renewals.Add();
    } else {
      final_code = r.error.Code();
      ended.Set();
    }
  }));
  ASSERT_TRUE(db_.ElectionToCampaign("me"));
  ASSERT_TRUE(observed.Wait());
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(leader, "me");
  }
  bool won_line = false;
  // Looks for the line by channel and by part of its text, so that other output captured at trace
  // level doesn't matter.
  for (const auto& r : capture.Records()) {
    won_line = won_line || (r.channel == "rezizize" &&
                            r.message.find("rezizize leader election SUCCEEDED. ") != std::string::npos);
  }
  EXPECT_TRUE(won_line);

  // Revoking the lease while it is being kept alive must reach the keep-alive callback as an
  // error; without that the wait below would not end in success.
  EXPECT_TRUE(db_.ElectionToRevoke(lease));
  ASSERT_TRUE(ended.Wait());
  EXPECT_EQ(final_code, 11905);  // revoked
}

// A key-value component whose reads fail, or never answer.
class FailingKV : public coord::KV {
 public:
  explicit FailingKV(bool broken) : broken_(broken) {}

  // Offers two ways to fail. With broken_ set the future never gets a result, and the caller meets
  // the broken promise when it asks for one. Otherwise the future is ready at once and carries an
  // ordinary store error in its result.
  coord::future::Future<coord::RangeResult> Get(const coord::Slice<unsigned char>&,
                                                std::initializer_list<coord::OpOption>) override {
    if (broken_) {
      coord::future::Promise<coord::RangeResult> abandoned;
      return abandoned.GetFuture();  // broken when the promise goes
    }
    coord::RangeResult failed;
    failed.error = coord::Error(4, "context deadline exceeded");
    return coord::future::MakeReadyFuture(failed);
  }
  // The test below only reads, so this and the remaining operations just return empty objects to
  // satisfy the interface. They have no result to wait for, and a test that writes would need real
  // ones.
  coord::future::Future<coord::PutResult> Put(const coord::Slice<unsigned char>&,
                                              const coord::Slice<unsigned char>&,
                                              std::initializer_list<coord::OpOption>) override {
    return {};
  }
  coord::future::Future<coord::RangeResult> GetKeyRevisions(
      const coord::Slice<unsigned char>&, int, std::initializer_list<coord::OpOption>) override {
    return {};
  }
  coord::future::Future<coord::DeleteRangeResult> Delete(
      const coord::Slice<unsigned char>&, std::initializer_list<coord::OpOption>) override {
    return {};
  }
  coord::future::Future<coord::CompactResult> Compact(
      int, std::initializer_list<coord::CompactOption>) override {
    return {};
  }
  coord::future::Future<coord::OpResult> Do(const coord::Op&) override { return {}; }
  std::unique_ptr<coord::Txn> BeginTxn() override { return nullptr; }

 private:
  bool broken_;
};

class FailingClient : public coord::Client {
 public:
  // Places the failing component in the base class's kv_, where DBClient finds it as it would a
  // real one.
  explicit FailingClient(bool broken) { kv_ = std::make_unique<FailingKV>(broken); }
  std::shared_ptr<coord::Election> NewElection(const std::string&, int64_t) override {
    return nullptr;
  }
};

TEST(DBClientFailureTest, AFailedPageReadIsToldFromTheEndOfTheKeys) {
  for (const bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "abandoned read" : "failed read");
    DBClient db;
    db.SetClient(std::make_shared<FailingClient>(broken));
    // The list and the start key are filled in beforehand to show that a failed read leaves both
    // alone, so a caller can try the same page again.
    std::vector<std::string> page = {"kept"};
    std::string next = "start", error;
    EXPECT_FALSE(db.LoadDataByPrefixInitialPosition("/p/", 2, &page, &next, &error));
    EXPECT_EQ(error, broken ? "Broken promise" : "context deadline exceeded");
    // Both page reads return false here, as they also do at the end of the keys; the error text
    // makes the difference. It is cleared so that the second read has to set it itself.
    error.clear();
    EXPECT_FALSE(db.LoadDataByPrefixMiddlePosition("/p/x", "/p/", 2, &page, &next, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(page, std::vector<std::string>{"kept"});
    EXPECT_EQ(next, "start");

    std::string value = "kept";
    EXPECT_FALSE(db.LoadDataByKeyFromDB("/k", &value, &error));
    EXPECT_EQ(value, "kept");
    EXPECT_FALSE(db.LoadDataByKeyFromDB("/k", &value, nullptr));  // no text holder: no crash
    // The answer takes its code and message from the result that FailingKV::Get made, with code 4.
    // An abandoned read has no such result, so these values are checked for the failed one alone.
    if (!broken) {
      DBAnswer answer;
      EXPECT_FALSE(db.LoadDataByPrefixFromDB("/p/", &page, &error, &answer));
      EXPECT_EQ(answer.code, 4);
      EXPECT_EQ(answer.message, "context deadline exceeded");
    }
  }
}

}  // namespace
}  // namespace dovex::orvo::store

namespace dovex::orvo::store {
namespace {

// With the store's authentication on, a leader's write that waits for a login
// (its client's token forgotten: the member it logs in at hangs) until its
// lease's deadline has passed is not sent once the login comes: the fence is
// asked after the wait, right before the write leaves.
TEST(FencedLoginTest, AWriteThatWaitedForALoginPastTheLeaseIsNotSent) {
  testing::EtcdServer etcd;
  ASSERT_TRUE(etcd.Start());
  testing::ScopedProgramConfig config("[coordinator]\ncoordinator_enable_auth = true\n");
  // Only the client under test goes through the relay. The other one talks to the server directly,
  // so it can prepare and inspect keys without being caught by the hold.
  testing::TcpRelay relay(etcd.client_port());
  auto inner = coord::Builder("etcd", relay.endpoint()).NewClient();
  ASSERT_NE(inner, nullptr);
  auto store = coord::Builder("etcd", etcd.endpoint()).NewClient();
  ASSERT_NE(store, nullptr);
  const std::string key = "/qn/leader/694d7a1b2c3d";
  ASSERT_TRUE(store->kv()->Put(key, "127.0.0.1:9001").Get().error.Ok());
  // This fence runs on the real clock, so the test takes as long as the lease lasts, about 6
  // seconds.
  LeaderFence fence;
  fence.LeaseValidFrom(LeaderFence::Clock::now(), 6);
  fence.Lead(key, store->kv()->Get(key).Get().kvs.front().create_revision);
  auto fenced = MakeFencedClient(inner, &fence);
  // Without a token the next write has to log in first, and that is the request the relay holds
  // back.
  dynamic_cast<coord::etcd::EtcdClient&>(*inner).auth_token()->Reset();

  // The write's login hangs at the member until the lease's deadline has
  // passed.
  relay.ArmHold(testing::TcpRelay::Pings::kAnswered);
  // Runs on its own thread because it blocks until the relay lets the login through.
  auto write = std::async(std::launch::async, [&] { return fenced->kv()->Put("/f/late", "x").Get(); });
  // The login must be stuck before the deadline passes. Otherwise the write might begin after the
  // lease had lapsed and be refused without having waited at all, which would not test the check
  // after the wait.
  ASSERT_TRUE(relay.AwaitHold(std::chrono::seconds(60)));
  ASSERT_TRUE(testing::PollUntil([&] { return fence.deadline() < LeaderFence::Clock::now(); }));
  // Lets the login succeed only now that the deadline is behind, so the write could be sent but
  // for the fence.
  relay.Release();
  const coord::PutResult written = write.get();
  EXPECT_FALSE(written.error.Ok());
  // The exact text shows that the fence stopped the write, and not a failed login or a connection
  // error.
  EXPECT_STREQ(written.error.Message(), "quarnel is not leader: its lease has lapsed");
  EXPECT_TRUE(store->kv()->Get("/f/late").Get().kvs.empty()) << "a deposed leader's write was stored";
}

}  // namespace
}  // namespace dovex::orvo::store
