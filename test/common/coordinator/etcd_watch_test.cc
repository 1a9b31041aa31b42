// Watches against a real etcd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/coordinator/client.h"
#include "etcd_server.h"
#include "event_sink.h"

namespace dovex::orvo::common::coordinator {
namespace {

using Bytes = Slice<unsigned char>;
using testing::EventSink;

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

// Takes the connections made to a port while etcd is away, and drops them.
class Blackhole {
 public:
  explicit Blackhole(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    listening_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 && listen(fd_, 16) == 0;
  }
  ~Blackhole() { close(fd_); }
  bool listening() const { return listening_; }
  // Waits up to timeout for a connection and closes it at once.
  bool DropOne(std::chrono::seconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count() * 1000)) != 1) return false;
    const int conn = accept(fd_, nullptr, nullptr);
    if (conn < 0) return false;
    close(conn);
    return true;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

TEST_F(EtcdWatchTest, WatchesComeBackAfterAnOutageOfSeveralReopenings) {
  EventSink sink;
  ASSERT_GT(client_->watcher()->Watch("/outage/key", sink.Callback(), {}), 0);
  PutOk("/outage/key", "before");
  ASSERT_EQ(sink.WaitFor(1).size(), 1u);

  etcd_.Kill();
  {
    // Nothing but the watcher talks to etcd now: each connection is one of
    // its reopenings, and each fails.
    Blackhole away(etcd_.client_port());
    ASSERT_TRUE(away.listening());
    ASSERT_TRUE(away.DropOne(std::chrono::seconds(20)));
    ASSERT_TRUE(away.DropOne(std::chrono::seconds(20)));
  }
  ASSERT_TRUE(etcd_.Restart());
  PutOk("/outage/key", "after");
  auto events = sink.WaitFor(2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kv.value.string(), "after");
}

}  // namespace
}  // namespace dovex::orvo::common::coordinator
