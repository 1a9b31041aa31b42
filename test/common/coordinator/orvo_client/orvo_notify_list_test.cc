// Listing, cancelling and notifying the watchers of a key through the "orvo"
// backend, against the fake cluster.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/coordinator/orvo_client/orvo_watch.h"
#include "orvo_test_util.h"
#include "service_rpc.pb.h"

namespace dovex::orvo::testing {
namespace {

using common::coordinator::NotifyResult;
using common::coordinator::WatchEvent;

// Shared set-up for the watcher tests; cluster and client are new for each one, which is why the
// call counts below can be exact totals.
class OrvoWatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.ok());
    client_ = ConnectOrvo(cluster_);
    ASSERT_NE(client_, nullptr);
  }
  // Makes a server answer with the given code and a matching message, such as "code 77" for 77.
  FakeReply Answer(int code) {
    FakeReply reply;
    reply.code = code;
    reply.msg = "code " + std::to_string(code);
    return reply;
  }

  FakeKvCluster cluster_;
  std::shared_ptr<common::coordinator::Client> client_;
};

// Cookies are added behind what the vector already holds, so a caller who reuses a vector must
// clear it first.
TEST_F(OrvoWatchersTest, ListWatchAppendsTheCookiesAndRetriesAStaleView) {
  for (const char* cookie : {"c1", "c2", "c3"}) cluster_.AddNotifyWatcher("/k", cookie, 0, 0);
  std::vector<std::string> clients = {"x", "y"};
  ASSERT_TRUE(client_->ListWatch("/k", &clients).Ok());
  EXPECT_EQ(clients, (std::vector<std::string>{"x", "y", "c1", "c2", "c3"}));

  // Two stale answers are followed by a normal one, so this call takes three attempts and brings
  // the total from 1 to 4.
  cluster_.book().Script("ListWatch", {Answer(-13331), Answer(-13331)});
  clients.clear();
  EXPECT_TRUE(client_->ListWatch("/k", &clients).Ok());
  EXPECT_EQ(clients.size(), 3u);
  EXPECT_EQ(cluster_.book().calls("ListWatch"), 4);

  // Any other code ends the call at once.
  cluster_.book().Script("ListWatch", {Answer(13326)});
  auto refused = client_->ListWatch("/k", &clients);
  EXPECT_EQ(refused.Code(), 13326);
  EXPECT_EQ(cluster_.book().calls("ListWatch"), 5);

  // A view that stays stale ends after ten attempts.
  cluster_.book().Script("ListWatch", std::vector<FakeReply>(10, Answer(-13602)));
  auto gave_up = client_->ListWatch("/k", &clients);
  EXPECT_EQ(gave_up.Code(), -13310);
  EXPECT_STREQ(gave_up.Message(), "list watch fail");
  EXPECT_EQ(cluster_.book().calls("ListWatch"), 15);
}

TEST_F(OrvoWatchersTest, CancelOfAnUnknownWatchSendsNothing) {
  auto cancelled = client_->CancelWatch("k", "c");
  EXPECT_EQ(cancelled.Code(), 11002);
  // Key and cookie are joined without a separator, so "k" and "c" read "kc".
  EXPECT_STREQ(cancelled.Message(), "No watch found for key|cookie: kc");
  EXPECT_EQ(cluster_.book().calls("CancelWatch"), 0);
}

// `Watch` reports the refusal as a bare -1, while both forms of `CloseWatch` return an error with
// code and text.
TEST_F(OrvoWatchersTest, UnofferedRangeWatches) {
  EXPECT_EQ(client_->watcher()->Watch("k", nullptr, {}), -1);
  for (auto error : {client_->CloseWatch(5), client_->CloseWatch()}) {
    EXPECT_EQ(error.Code(), -11003);
    EXPECT_STREQ(error.Message(), "Not Support");
  }
}

// The limit is tested before doubling, not after: 3000 stays as it is, but 2999 is still doubled
// to 5998. A delay of 0 starts at 1500.
TEST(OrvoWatchBackoffTest, DoublesOnceThenStays) {
  int32_t delay = 0;
  std::vector<int32_t> seen;
  for (int i = 0; i < 3; ++i) {
    orvoclient::OrvoWatch::Backoff(&delay);
    seen.push_back(delay);
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1500, 3000, 3000}));
  delay = 2999;
  orvoclient::OrvoWatch::Backoff(&delay);
  EXPECT_EQ(delay, 5998);
}

// What a notification's callback received.
struct Outcome {
  int calls = 0;
  int code = 0;
  std::vector<NotifyResult> results;
  // Starts at -1 so that a reported count of 0 can be told from no report.
  int count = -1;
};

// `arg` is the address of the `Outcome` passed to `NotifyKeyWatcher`, which must stay alive until
// `Completion` has run the callback.
void Record(void* arg, int code, std::vector<NotifyResult> results, int count) {
  auto* outcome = static_cast<Outcome*>(arg);
  ++outcome->calls;
  outcome->code = code;
  outcome->results = std::move(results);
  outcome->count = count;
}

TEST_F(OrvoWatchersTest, NotifyReportsTheWatchersAnswersThroughCompletion) {
  // No watchers: one call, no poll.
  Outcome none;
  // An Ok return means the outcome is queued; `Completion` then runs the callback on the calling
  // thread's request and returns how many it ran.
  ASSERT_TRUE(client_->NotifyKeyWatcher("/n", "v", 1, WatchEvent::kPut, Record, &none).Ok());
  EXPECT_EQ(none.calls, 0);  // only inside Completion
  EXPECT_EQ(client_->Completion(10), 1);
  EXPECT_EQ(none.calls, 1);
  EXPECT_EQ(none.code, 0);
  EXPECT_TRUE(none.results.empty());
  EXPECT_EQ(none.count, 0);
  EXPECT_EQ(cluster_.book().calls("GetNotifyResult"), 0);
  auto sent = cluster_.book().last_request<orvorpcpb::NotifyKeyRequest>("NotifyKey");
  EXPECT_EQ(sent.type(), orvorpcpb::EVENT_PUT);
  EXPECT_EQ(sent.value(), "v");

  // Two watchers that have both answered by the third poll.
  cluster_.AddNotifyWatcher("/n", "w1", 5, 2);
  // This watcher answers with result 6 at the third poll, one later than "w1", so polling has to
  // go on until the slower one is in.
  cluster_.AddNotifyWatcher("/n", "w2", 6, 3);
  Outcome answered;
  // A null value is accepted with length 0. The polls are done before the call returns, as the
  // count on the next line shows.
  ASSERT_TRUE(client_->NotifyKeyWatcher("/n", nullptr, 0, WatchEvent::kDelete, Record, &answered).Ok());
  EXPECT_EQ(cluster_.book().calls("GetNotifyResult"), 3);
  EXPECT_EQ(cluster_.book().last_request<orvorpcpb::NotifyKeyRequest>("NotifyKey").type(),
            orvorpcpb::EVENT_DELETE);
  EXPECT_EQ(client_->Completion(10), 1);
  EXPECT_EQ(answered.code, 0);
  ASSERT_EQ(answered.results.size(), 2u);
  EXPECT_EQ(answered.results[0].client_cookie, "w1");
  EXPECT_EQ(answered.results[1].result, 6);
  EXPECT_EQ(answered.count, 2);
}

// The -1 makes "silent" never answer. The call still returns Ok, and the failure shows only in the
// callback's code.
TEST_F(OrvoWatchersTest, NotifyOfAWatcherThatNeverAnswers) {
  cluster_.AddNotifyWatcher("/n", "silent", 0, -1);
  cluster_.AddNotifyWatcher("/n", "quick", 4, 1);
  Outcome outcome;
  ASSERT_TRUE(client_->NotifyKeyWatcher("/n", "v", 1, WatchEvent::kPut, Record, &outcome).Ok());
  // Polling is bounded: after 401 polls the call gives up instead of blocking for good.
  EXPECT_EQ(cluster_.book().calls("GetNotifyResult"), 401);
  EXPECT_EQ(client_->Completion(10), 1);
  EXPECT_EQ(outcome.code, -13337);
  ASSERT_EQ(outcome.results.size(), 1u);  // the answers of the last poll
  EXPECT_EQ(outcome.results[0].client_cookie, "quick");
  // The count is 0 although one result is delivered, so after a failure the size of `results` is
  // the number to go by.
  EXPECT_EQ(outcome.count, 0);
}

TEST_F(OrvoWatchersTest, NotifyFailuresAreReturnedWithoutACallback) {
  // A stale view is tried three times here, against ten for `ListWatch`, and the server's code is
  // returned as it came.
  cluster_.book().Script("NotifyKey", std::vector<FakeReply>(3, Answer(-13331)));
  Outcome outcome;
  auto stale = client_->NotifyKeyWatcher("/n", "v", 1, WatchEvent::kPut, Record, &outcome);
  EXPECT_EQ(stale.Code(), -13331);
  EXPECT_EQ(cluster_.book().calls("NotifyKey"), 3);

  // Another code ends the call after one attempt, and the positive 77 comes back as -77.
  cluster_.book().Script("NotifyKey", {Answer(77)});
  EXPECT_EQ(client_->NotifyKeyWatcher("/n", "v", 1, WatchEvent::kPut, Record, &outcome).Code(), -77);
  EXPECT_EQ(cluster_.book().calls("NotifyKey"), 4);

  // A null value with a length of 3 is refused with 13000. None of the failed calls queued
  // anything, so `Completion` finds no callback to run.
  EXPECT_EQ(client_->NotifyKeyWatcher("/n", nullptr, 3, WatchEvent::kPut, Record, &outcome).Code(), 13000);
  EXPECT_EQ(client_->Completion(10), 0);
  EXPECT_EQ(outcome.calls, 0);
}

}  // namespace
}  // namespace dovex::orvo::testing
