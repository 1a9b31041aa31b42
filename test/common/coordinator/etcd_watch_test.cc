// Watches against a real etcd.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "etcd_server.h"

namespace dovex::orvo::common::coordinator {
namespace {

using Bytes = Slice<unsigned char>;
constexpr auto kEventTimeout = std::chrono::seconds(20);

// Collects the events one watch delivers.
class EventSink {
 public:
  std::function<void(WatchResult)> Callback() {
    return [this](WatchResult result) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& event : result.events) events_.push_back(event);
      cv_.notify_all();
    };
  }
  // Waits until n events have arrived; returns them.
  std::vector<Event> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, kEventTimeout, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

class EtcdWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(etcd_.Start());
    client_ = Builder("etcd", etcd_.endpoint()).NewClient();
    ASSERT_NE(client_, nullptr);
  }
  void PutOk(const std::string& key, const std::string& value) {
    ASSERT_TRUE(client_->kv()->Put(key, value).Get().error.Ok());
  }

  testing::EtcdServer etcd_;
  std::shared_ptr<Client> client_;
};

TEST_F(EtcdWatchTest, DeliversEventsUntilClosed) {
  EventSink sink;
  const int64_t id = client_->watcher()->Watch("/w/", sink.Callback(), {OpOption::WithPrefix(), OpOption::WithPrevKV()});
  ASSERT_GT(id, 0);
  PutOk("/w/a", "1");
  PutOk("/w/a", "2");
  ASSERT_TRUE(client_->kv()->Delete("/w/a").Get().error.Ok());
  PutOk("/elsewhere", "x");
  auto events = sink.WaitFor(3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, Event::kPut);
  EXPECT_EQ(events[0].kv.value.string(), "1");
  EXPECT_EQ(events[1].prev_kv.value.string(), "1");
  EXPECT_EQ(events[2].type, Event::kDelete);
  EXPECT_EQ(events[2].kv.key.string(), "/w/a");

  EXPECT_TRUE(client_->CloseWatch(id).Ok());
  // A second watch on the same keys is the barrier: once it has seen the next
  // put, the closed one would have seen it too.
  EventSink barrier;
  ASSERT_GT(client_->watcher()->Watch("/w/", barrier.Callback(), {OpOption::WithPrefix()}), 0);
  PutOk("/w/b", "after close");
  ASSERT_EQ(barrier.WaitFor(1).size(), 1u);
  EXPECT_EQ(sink.WaitFor(0).size(), 3u);
}

TEST_F(EtcdWatchTest, AWatchEtcdRefusesIsAnError) {
  EventSink sink;
  // An empty range (end before key) is refused by etcd.
  EXPECT_EQ(client_->watcher()->Watch("b", sink.Callback(), {OpOption::WithRange(Bytes("a"))}), -1);
  // The stream stays usable.
  EXPECT_GT(client_->watcher()->Watch("c", sink.Callback(), {}), 0);
}

TEST_F(EtcdWatchTest, WatchesAreCreatedAgainAfterAnEtcdRestart) {
  EventSink sink;
  ASSERT_GT(client_->watcher()->Watch("/restart/key", sink.Callback(), {}), 0);
  PutOk("/restart/key", "before");
  ASSERT_EQ(sink.WaitFor(1).size(), 1u);

  etcd_.Kill();
  ASSERT_TRUE(etcd_.Restart());
  PutOk("/restart/key", "after");
  auto events = sink.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kv.value.string(), "after");
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
