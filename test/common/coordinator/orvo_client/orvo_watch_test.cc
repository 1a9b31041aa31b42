// Key watches of the "orvo" backend over RPC streams, against the fake
// cluster: events and their acknowledgements, heartbeats, lost streams and
// their registration again, cancel and teardown.
#include <gtest/gtest.h>

#include <errno.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/orvo_client/brpc_utils.h"
#include "log_test_support.h"
#include "orvo_test_util.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/stream.h"
#include "service_rpc.pb.h"

namespace dovex::orvo::testing {
namespace {

using common::coordinator::NotifyResult;
using common::coordinator::WatchEvent;

// What one watch's callback received; the callback answers with `reply`.
class WatchLog {
 public:
  struct Call {
    int code;
    std::string key;
    std::string cookie;
    WatchEvent event;
  };
  int reply = 0;

  static void Callback(void* arg, int code, std::string key, std::string cookie, const WatchEvent& event,
                       int* callback_code) {
    auto* log = static_cast<WatchLog*>(arg);
    std::lock_guard<std::mutex> lock(log->mutex_);
    log->calls_.push_back(Call{code, std::move(key), std::move(cookie), event});
    *callback_code = log->reply;
    log->cv_.notify_all();
  }
  // The calls so far once there are n of them (or after 10 s).
  std::vector<Call> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_.size() >= n; });
    return calls_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

int TimesLogged(LogCapture& capture, const std::string& text) {
  int n = 0;
  for (const auto& record : capture.Records()) n += record.message.find(text) != std::string::npos;
  return n;
}

class OrvoWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(cluster_.ok());
    client_ = ConnectOrvo(cluster_);
    ASSERT_NE(client_, nullptr);
  }
  common::coordinator::Error Watch(const std::string& key, const std::string& cookie, WatchLog* log) {
    return client_->WatchKey(key, cookie, &WatchLog::Callback, log);
  }
  size_t Streams() { return cluster_.watch_streams().size(); }

  FakeKvCluster cluster_;
  std::shared_ptr<common::coordinator::Client> client_;
};

TEST_F(OrvoWatchTest, EventsReachTheCallbackInsideCompletionAndAreAcknowledged) {
  WatchLog log;
  log.reply = 5;
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  ASSERT_EQ(Streams(), 1u);
  EXPECT_FALSE(cluster_.watch_streams()[0].retry_flag);
  EXPECT_EQ(cluster_.book().last_request<orvorpcpb::WatchKeyRequest>("WatchKey").client_cookie(), "c1");
  // The client's first heartbeat opens every stream.
  EXPECT_TRUE(Eventually([&] { return !cluster_.watch_streams()[0].heartbeats.empty(); }));

  ASSERT_TRUE(client_->kv()->Put("/w", "v1").Get().error.Ok());
  ASSERT_TRUE(client_->kv()->Delete("/w").Get().error.Ok());
  ASSERT_TRUE(client_->kv()->Put("/elsewhere", "x").Get().error.Ok());
  EXPECT_EQ(log.size(), 0u);  // nothing runs outside Completion
  std::vector<WatchLog::Call> calls;
  ASSERT_TRUE(Eventually([&] {
    client_->Completion(10);
    calls = log.WaitFor(0);
    return calls.size() >= 2;
  }));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].code, 0);
  EXPECT_EQ(calls[0].key, "/w");
  EXPECT_EQ(calls[0].cookie, "c1");
  EXPECT_EQ(calls[0].event.type, WatchEvent::kPut);
  EXPECT_EQ(calls[0].event.value, "v1");
  EXPECT_EQ(calls[1].event.type, WatchEvent::kDelete);
  EXPECT_EQ(calls[1].event.prev_value, "v1");
  // Each delivered event is acknowledged with the code the callback set.
  ASSERT_TRUE(Eventually([&] { return cluster_.watch_streams()[0].acks.size() == 2; }));
  const auto stream = cluster_.watch_streams()[0];
  for (const auto& [seq, result] : stream.acks) EXPECT_EQ(result, 5) << seq;
  EXPECT_EQ(stream.ack_keys, (std::vector<std::string>{"/w", "/w"}));
}

TEST_F(OrvoWatchTest, OneWatchPerKeyAndCookie) {
  WatchLog log;
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  auto again = Watch("/w", "c1", &log);
  EXPECT_EQ(again.Code(), -13326);
  EXPECT_TRUE(Watch("/w", "c2", &log).Ok());
  EXPECT_EQ(Streams(), 2u);
  std::vector<std::string> clients;
  ASSERT_TRUE(client_->ListWatch("/w", &clients).Ok());
  EXPECT_EQ(clients, (std::vector<std::string>{"c1", "c2"}));
}

TEST_F(OrvoWatchTest, RegistrationFailures) {
  WatchLog log;
  FakeReply refused;
  refused.code = 13331;
  refused.msg = "view";
  cluster_.book().Script("WatchKey", {refused});
  auto error = Watch("/w", "c1", &log);
  EXPECT_EQ(error.Code(), -13331);
  EXPECT_STREQ(error.Message(), "view");
  FakeReply failed;
  failed.fail_call = true;
  cluster_.book().Script("WatchKey", {failed});
  EXPECT_EQ(Watch("/w", "c1", &log).Code(), -13336);
  // Nothing of the failed registrations stays behind.
  EXPECT_TRUE(Watch("/w", "c1", &log).Ok());

  cluster_.SetView(2, {{}, {}}, 16);  // no slot: no first shard
  client_.reset();
  client_ = ConnectOrvo(cluster_);
  ASSERT_NE(client_, nullptr);
  auto no_server = Watch("/w", "c1", &log);
  EXPECT_EQ(no_server.Code(), -13602);
  EXPECT_STREQ(no_server.Message(), "can't find server for shard");
}

TEST_F(OrvoWatchTest, ASilentStreamGetsTwoHeartbeatsThenIsRegisteredAgain) {
  CompletionLoop completion(client_.get());
  cluster_.SilenceWatchStreams(true);
  WatchLog log;
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  ASSERT_TRUE(Eventually([&] { return Streams() == 2; }));
  cluster_.SilenceWatchStreams(false);
  const auto streams = cluster_.watch_streams();
  // The first heartbeat opened the stream; two more came after one and two
  // idle periods (3 s and 6 s in production); the third period closed it.
  // The fake sees arrivals, which a busy machine may delay one by one: the
  // two idle periods (300 ms here) less a tenth of a second of such delay
  // tell them from heartbeats sent back to back.
  ASSERT_EQ(streams[0].heartbeats.size(), 3u);
  EXPECT_GE(streams[0].heartbeats[2] - streams[0].heartbeats[0], std::chrono::milliseconds(200));
  EXPECT_TRUE(Eventually([&] { return cluster_.watch_streams()[0].closed; }));
  EXPECT_TRUE(streams[1].retry_flag);
  EXPECT_TRUE(cluster_.book().requests<orvorpcpb::WatchKeyRequest>("WatchKey").at(1).retry_flag());
  // The new stream carries the events.
  ASSERT_TRUE(client_->kv()->Put("/w", "after").Get().error.Ok());
  auto calls = log.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event.value, "after");
}

// Completion's queue holds 10,240 tasks. Events beyond them wait on the
// stream's thread until Completion makes room: none is lost or doubled.
TEST_F(OrvoWatchTest, EventsBeyondTheQueuesRoomWaitForCompletion) {
  LogCapture capture;
  WatchLog log;
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  constexpr int kEvents = 10240 + 50;
  constexpr int kInFlight = 256;
  for (int first = 0; first < kEvents; first += kInFlight) {
    std::vector<common::coordinator::future::Future<common::coordinator::PutResult>> puts;
    for (int i = first; i < std::min(kEvents, first + kInFlight); ++i) {
      puts.push_back(client_->kv()->Put("/w", std::to_string(i)));
    }
    for (auto& put : puts) ASSERT_TRUE(put.Get().error.Ok());
  }
  ASSERT_TRUE(
      Eventually([&] { return TimesLogged(capture, "push watchkey_cbnew_task error, key:/w,cookie:c1") == 1; }));
  EXPECT_EQ(log.size(), 0u);
  ASSERT_TRUE(Eventually([&] {
    client_->Completion(1000);
    return log.size() >= static_cast<size_t>(kEvents);
  }));
  const auto calls = log.WaitFor(kEvents);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kEvents));
  std::vector<int> values;
  for (const auto& call : calls) values.push_back(std::stoi(call.event.value));
  std::sort(values.begin(), values.end());
  for (int i = 0; i < kEvents; ++i) ASSERT_EQ(values[static_cast<size_t>(i)], i);
}

TEST_F(OrvoWatchTest, AStreamTheServerClosesIsRegisteredAgainAtOnce) {
  LogCapture capture;
  CompletionLoop completion(client_.get());
  WatchLog log;
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  cluster_.CloseWatchStreams("/w");
  ASSERT_TRUE(Eventually([&] { return Streams() == 2 && !cluster_.watch_streams()[1].heartbeats.empty(); }));
  EXPECT_TRUE(cluster_.watch_streams()[1].retry_flag);
  ASSERT_TRUE(client_->kv()->Put("/w", "v").Get().error.Ok());
  EXPECT_EQ(log.WaitFor(1).size(), 1u);
  EXPECT_EQ(log.WaitFor(1)[0].code, 0);
  // The close went the events' way, into Completion, and reached no callback.
  EXPECT_EQ(TimesLogged(capture, "handle watch key callback error, key:/w,cookie:c1, err: -13327"), 1);
  EXPECT_EQ(TimesLogged(capture, "watch key callback error, indexserver close watch stream. start retry watch., "
                            "key:/w,cookie:c1, err: -13327"),
            1);
}

// The server drops a stream right after the registration that made it, and
// refuses the registration again once: the watch must still be registered
// again, its events must come once, and it must stay cancellable.
TEST_F(OrvoWatchTest, AStreamLostAsItsRegistrationEndsIsRegisteredAgain) {
  CompletionLoop completion(client_.get());
  WatchLog log;
  cluster_.CloseWatchStreamsAtFirstHeartbeat(1);
  FakeReply refused;
  refused.code = -13331;
  cluster_.book().Script("WatchKey", {FakeReply(), refused});
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  ASSERT_TRUE(Eventually([&] {
    const auto streams = cluster_.watch_streams();
    return streams.size() == 2 && streams[0].closed && !streams[1].closed && !streams[1].heartbeats.empty();
  }));
  EXPECT_TRUE(cluster_.watch_streams()[1].retry_flag);
  EXPECT_EQ(cluster_.book().calls("WatchKey"), 3);
  ASSERT_TRUE(client_->kv()->Put("/w", "v").Get().error.Ok());
  ASSERT_TRUE(Eventually([&] { return cluster_.watch_streams()[1].acks.size() == 1; }));
  EXPECT_EQ(log.size(), 1u);
  ASSERT_TRUE(client_->CancelWatch("/w", "c1").Ok());
  EXPECT_TRUE(Watch("/w", "c1", &log).Ok());
}

// A cancel that comes while the registration's answer is on its way, and
// that the server confirms (it had no watch to end yet), wins: the
// registration reports the watch as not in place and ends its stream.
TEST_F(OrvoWatchTest, ACancelDuringTheRegistrationWins) {
  WatchLog log;
  FakeReply held;
  held.silent = true;
  cluster_.book().Script("WatchKey", {held});
  FakeReply nothing_to_end;
  nothing_to_end.empty = true;
  cluster_.book().Script("CancelWatch", {nothing_to_end});
  common::coordinator::Error registered;
  std::thread registering([&] { registered = Watch("/w", "c1", &log); });
  ASSERT_TRUE(Eventually([&] { return Streams() == 1; }));  // the server has the stream, not yet the answer
  EXPECT_TRUE(client_->CancelWatch("/w", "c1").Ok());
  cluster_.book().Release();
  registering.join();
  EXPECT_EQ(registered.Code(), -13327);
  EXPECT_TRUE(Eventually([&] { return cluster_.watch_streams()[0].closed; }));
  ASSERT_TRUE(client_->kv()->Put("/w", "v").Get().error.Ok());
  client_->Completion(100);
  EXPECT_EQ(log.size(), 0u);
  EXPECT_EQ(client_->CancelWatch("/w", "c1").Code(), 11002);
  EXPECT_TRUE(Watch("/w", "c1", &log).Ok());
}

// A lost stream leaves a retry waiting for Completion; meanwhile the watch is
// cancelled and the key watched anew. The retry belongs to the old watch: it
// must not register it beside the new one.
TEST_F(OrvoWatchTest, ARetryOfAnEarlierWatchLeavesTheNewOneAlone) {
  LogCapture capture;
  WatchLog log;
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  cluster_.CloseWatchStreams("/w");
  ASSERT_TRUE(Eventually([&] { return TimesLogged(capture, "stream close: cookie=c1") == 1; }));
  ASSERT_TRUE(client_->CancelWatch("/w", "c1").Ok());
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());

  CompletionLoop completion(client_.get());
  ASSERT_TRUE(Eventually(
      [&] { return TimesLogged(capture, "client has cancelled watch  OR  never watched, key=/w ,cookie=c1") == 1; }));
  ASSERT_TRUE(client_->kv()->Put("/w", "v").Get().error.Ok());
  ASSERT_TRUE(Eventually([&] { return cluster_.watch_streams().at(1).acks.size() == 1; }));
  EXPECT_EQ(log.size(), 1u);
  EXPECT_EQ(cluster_.book().calls("WatchKey"), 2);
  EXPECT_EQ(Streams(), 2u);
}

TEST_F(OrvoWatchTest, RefusedRegistrationsAgainEndInTheCallbackAfterTheGiveUpTime) {
  CompletionLoop completion(client_.get());
  WatchLog log;
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  FakeReply refused;
  refused.code = -13331;
  cluster_.book().Script("WatchKey", std::vector<FakeReply>(1000, refused));
  cluster_.CloseWatchStreams("/w");
  // A refused answer is no registration: the series runs on until it gives up.
  auto calls = log.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].code, -13327);
  EXPECT_EQ(calls[0].key, "/w");
  EXPECT_TRUE(calls[0].event.key.empty());
  const int attempts = cluster_.book().calls("WatchKey") - 1;
  EXPECT_GE(attempts, 2);
  EXPECT_LE(attempts, 500 / 20 + 2);  // no faster than one per retry gap
  EXPECT_EQ(client_->CancelWatch("/w", "c1").Code(), 11002);  // the watch is gone
}

TEST_F(OrvoWatchTest, ACancelledWatchIsNeverRegisteredAgain) {
  CompletionLoop completion(client_.get());
  WatchLog log;
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  ASSERT_TRUE(client_->CancelWatch("/w", "c1").Ok());
  EXPECT_EQ(cluster_.book().calls("CancelWatch"), 1);
  ASSERT_TRUE(Eventually([&] { return cluster_.watch_streams()[0].closed; }));  // the server ends it
  EXPECT_EQ(client_->CancelWatch("/w", "c1").Code(), 11002);
  // A Put after the close reaches nobody, and no registration follows.
  ASSERT_TRUE(client_->kv()->Put("/w", "v").Get().error.Ok());
  EXPECT_EQ(cluster_.book().calls("WatchKey"), 1);
  EXPECT_TRUE(Watch("/w", "c1", &log).Ok());  // may be watched anew
}

TEST_F(OrvoWatchTest, DestroyingTheClientClosesItsStreams) {
  WatchLog log;
  ASSERT_TRUE(Watch("/a", "c1", &log).Ok());
  ASSERT_TRUE(Watch("/b", "c1", &log).Ok());
  client_.reset();
  EXPECT_TRUE(Eventually([&] {
    for (const auto& stream : cluster_.watch_streams()) {
      if (!stream.closed) return false;
    }
    return true;
  }));
  EXPECT_EQ(cluster_.book().calls("WatchKey"), 2);
}

TEST_F(OrvoWatchTest, AMessageThatDoesNotParseIsDropped) {
  LogCapture capture;
  WatchLog log;
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  cluster_.WriteOnWatchStreams("/w", std::string("\xff\xff\xff", 3));
  ASSERT_TRUE(client_->kv()->Put("/w", "v").Get().error.Ok());
  ASSERT_TRUE(Eventually([&] {
    client_->Completion(10);
    return log.size() >= 1;
  }));
  client_->Completion(10);
  auto calls = log.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);  // the put alone
  EXPECT_EQ(calls[0].event.value, "v");
  bool logged = false;
  for (const auto& r : capture.Records()) logged |= r.message.find("dropped a message that does not parse") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(OrvoWatchTest, ValuesAreLoggedBySize) {
  LogCapture capture;
  WatchLog log;
  ASSERT_TRUE(Watch("/w", "c1", &log).Ok());
  const std::string secret = "value-bytes-not-for-the-log";
  ASSERT_TRUE(client_->kv()->Put("/w", secret).Get().error.Ok());
  ASSERT_TRUE(Eventually([&] {
    client_->Completion(10);
    return log.size() >= 1;
  }));
  for (const auto& r : capture.Records()) {
    if (r.severity >= 2) {  // info and above
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }
  }
}

// What a notification's callback received.
struct NotifyOutcome {
  std::mutex mutex;
  int code = 1;
  std::vector<NotifyResult> results;
  int count = -1;
  static void Callback(void* arg, int code, std::vector<NotifyResult> results, int count) {
    auto* outcome = static_cast<NotifyOutcome*>(arg);
    std::lock_guard<std::mutex> lock(outcome->mutex);
    outcome->code = code;
    outcome->results = std::move(results);
    outcome->count = count;
  }
};

TEST_F(OrvoWatchTest, ANotificationReachesTheWatchersStreamsAndCollectsTheirAnswers) {
  WatchLog watcher;
  watcher.reply = 9;
  ASSERT_TRUE(Watch("/n", "a", &watcher).Ok());
  CompletionLoop completion(client_.get());
  auto notifier = ConnectOrvo(cluster_);
  ASSERT_NE(notifier, nullptr);
  NotifyOutcome outcome;
  ASSERT_TRUE(notifier->NotifyKeyWatcher("/n", "hello", 5, WatchEvent::kPut, &NotifyOutcome::Callback, &outcome).Ok());
  EXPECT_EQ(notifier->Completion(10), 1);
  EXPECT_EQ(outcome.code, 0);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].client_cookie, "a");
  EXPECT_EQ(outcome.results[0].result, 9);
  EXPECT_EQ(outcome.count, 1);
  auto calls = watcher.WaitFor(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event.value, "hello");
}

// A stream of the test's own that only waits for its end.
class ClosedLatch : public rpc::StreamInputHandler {
 public:
  int on_received_messages(rpc::StreamId, rpc::IOBuf* const[], size_t) override { return 0; }
  void on_idle_timeout(rpc::StreamId) override {}
  void on_closed(rpc::StreamId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    cv_.notify_all();
  }
  bool WaitClosed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return closed_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(BrpcStreamWriteTest, AStreamThatStaysFullIsClosedAfterTheWait) {
  FakeKvCluster cluster;
  ASSERT_TRUE(cluster.ok());
  ClosedLatch latch;
  rpc::Controller cntl;
  rpc::StreamId id = rpc::INVALID_STREAM_ID;
  ASSERT_EQ(orvoclient::BrpcStreamCreate(&id, cntl, &latch, std::chrono::milliseconds(0)), 0);
  rpc::Channel channel;
  ASSERT_EQ(channel.Init(cluster.index_server_address(0).c_str(), nullptr), 0);
  orvorpcpb::WatchKeyRequest request;
  request.set_key("/full");
  request.set_client_cookie("c");
  request.set_shard_sn(0);  // index server 0's
  orvorpcpb::WatchKeyResponse response;
  orvorpcpb::WatchService_Stub(&channel).WatchKey(&cntl, &request, &response, nullptr);
  ASSERT_FALSE(cntl.Failed()) << cntl.ErrorText();
  ASSERT_EQ(response.header().err().code(), 0);

  cluster.HoldWatchStreamReaders(true);
  const rpc::IOBuf chunk(std::string(256 * 1024, 'x'));
  int32_t rc = 0;
  for (int writes = 0; rc == 0 && writes < 64; ++writes) {
    rc = orvoclient::BrpcStreamWrite(id, chunk, std::chrono::milliseconds(20));
  }
  EXPECT_EQ(rc, -13321);
  EXPECT_EQ(rpc::StreamWrite(id, chunk), EINVAL);  // closed by the failed write
  cluster.HoldWatchStreamReaders(false);
  EXPECT_TRUE(latch.WaitClosed());
}

TEST(BrpcStreamWriteTest, AnUnknownStreamIsAnInvalidId) {
  EXPECT_EQ(orvoclient::BrpcStreamWrite(123456789, orvoclient::HeartbeatMessage(), std::chrono::milliseconds(10)),
            -13006);
}

}  // namespace
}  // namespace dovex::orvo::testing
