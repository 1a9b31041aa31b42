// Peers that open many connections to the quarnel program and send nothing,
// or one request and then nothing, cannot lock the others out: each peer
// address keeps at most its share, connections that never send a request
// are closed a while later, and when the master holds all it may, idle ones
// give way to new callers. The peers are child processes on loopback
// addresses of their own.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "beating_nodes.h"
#include "booted_cluster.h"
#include "master_process.h"
#include "peer_process.h"
#include "storage_node_client.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

constexpr int kMaxHeld = 4096;

// A peer process at `source` that opens `count` connections to `port`,
// sends `request` on each (nothing when empty), reads what comes back and
// sends nothing more. It reports on a pipe how many of them the master has
// closed, each time that number grows; with `reconnect`, it opens another
// in place of each closed one. Async-signal-safe calls only: the test
// process has threads.
class IdlePeer {
 public:
  IdlePeer(const char* source, int port, int count, const char* request = "", bool reconnect = false) {
    int report[2];
    if (::pipe(report) != 0) return;
    pid_ = ForkPeer();
    if (pid_ == 0) {
      ::close(report[0]);
      Run(source, port, count, request, reconnect, report[1]);
    }
    ::close(report[1]);
    report_ = report[0];
  }
  ~IdlePeer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
  }
  IdlePeer(const IdlePeer&) = delete;
  IdlePeer& operator=(const IdlePeer&) = delete;

  // Connections of it the master has closed so far, as reported within
  // `wait`.
  int Closed(std::chrono::milliseconds wait) {
    AwaitClosed(std::numeric_limits<int>::max(), wait);
    return last_;
  }

  // Waits until at least `closed` of its connections were closed by the
  // master; returns the last count reported (-1 when the peer failed).
  int AwaitClosed(int closed, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (last_ < closed) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      pollfd p{report_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      int value = 0;
      if (::read(report_, &value, sizeof(value)) != sizeof(value)) return -1;
      last_ = value;
    }
    return last_;
  }

 private:
  // A connection from `local` to `remote` with `request` sent; -1 on failure.
  static int Open(const sockaddr_in& local, const sockaddr_in& remote, const char* request) {
    const int fd = ConnectFrom(local, remote);
    const size_t size = ::strlen(request);
    if (fd >= 0 && size > 0 && ::send(fd, request, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  [[noreturn]] static void Run(const char* source, int port, int count, const char* request,
                               bool reconnect, int report) {
    static pollfd fds[kMaxHeld];
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    const sockaddr_in local = Ipv4(source, 0);
    const sockaddr_in remote = Ipv4("127.0.0.1", port);
    for (int i = 0; i < count; ++i) {
      fds[i].fd = Open(local, remote, request);
      fds[i].events = POLLIN;
      if (fds[i].fd < 0) ::_exit(1);
    }
    int closed = 0;
    while (reconnect || closed < count) {
      if (::poll(fds, count, -1) <= 0) continue;
      const int before = closed;
      for (int i = 0; i < count; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char answer[4096];
        const ssize_t n = ::recv(fds[i].fd, answer, sizeof(answer), MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EAGAIN)) continue;  // an answer
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll skips it from now on
        ++closed;
        if (reconnect) fds[i].fd = Open(local, remote, request);
      }
      if (closed != before && ::write(report, &closed, sizeof(closed)) != sizeof(closed)) ::_exit(1);
    }
    ::pause();
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int report_ = -1;
  int last_ = 0;
};

TEST(QuarnelLockoutTest, PeersThatOpenManyConnectionsAndSendNothingLockNoOneOut) {
  if (!MasterProcess::NamespacesAvailable()) {
    GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
  }
  ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  // Started as a service manager may start it: a low soft limit of open
  // files under a higher hard one.
  MasterProcess::Options options;
  options.open_files_soft = 1024;
  options.open_files_hard = kMaxHeld;
  std::string failure;
  auto master = TestLeader::Start(QUARNEL_BINARY, options, &failure);
  ASSERT_NE(master, nullptr) << failure;

  // Two peers open 2,000 connections each: at the default share of 1,024
  // per peer address, the rest are closed as they come.
  constexpr int kOpened = 2000;
  constexpr int kShare = 1024;
  IdlePeer first("127.0.0.2", master->port(), kOpened);
  IdlePeer second("127.0.0.3", master->port(), kOpened);
  ASSERT_GE(first.AwaitClosed(kOpened - kShare, std::chrono::seconds(60)), kOpened - kShare)
      << master->Output();
  ASSERT_GE(second.AwaitClosed(kOpened - kShare, std::chrono::seconds(60)), kOpened - kShare)
      << master->Output();

  // Everyone else is served meanwhile.
  std::string wwn;
  EXPECT_TRUE(master->ClusterInfo(&wwn, 10000)) << master->Output();
  EXPECT_NE(master->Console({"status"}).find("leader"), std::string::npos);
  EXPECT_EQ(master->HttpGet("/health"), "OK");

  // The connections held send no request: they go a while later.
  EXPECT_EQ(first.AwaitClosed(kOpened, std::chrono::seconds(60)), kOpened) << master->Output();
  EXPECT_EQ(second.AwaitClosed(kOpened, std::chrono::seconds(60)), kOpened) << master->Output();
  // Their lines may follow the closes the peers saw.
  for (const char* line : {"max_connections_per_peer", "no complete request within 10000 ms"}) {
    EXPECT_TRUE(master->WaitForOutput(line, std::chrono::seconds(30))) << line << "\n" << master->Output();
  }
  EXPECT_TRUE(TestLeader::Stop(*master, &failure)) << failure;
}

// Sums what `peers` report closed until it reaches `closed`; false when
// `deadline` passes first.
bool AwaitClosedInAll(const std::vector<IdlePeer*>& peers, int closed, std::chrono::seconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    int sum = 0;
    for (IdlePeer* peer : peers) sum += peer->Closed(std::chrono::milliseconds(50));
    if (sum >= closed) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
  }
}

// New callers from 127.0.0.1, each through a connection of its own, are
// served every time: a locked-out caller's connection is closed on arrival.
// Only room made by closing an idle connection can serve them (the fixture's
// master closes no connection for its silence), so the calls' bound is no
// measure of speed: within a second on a quiet machine, it leaves room for a
// loaded or sanitized one.
void ExpectNewCallersServed(const MasterProcess& master) {
  constexpr int kWithinMs = 30000;
  for (int i = 0; i < 10; ++i) {
    std::string wwn;
    std::string failure;
    EXPECT_TRUE(master.ClusterInfo(&wwn, kWithinMs, &failure)) << "try " << i << ": " << failure;
    EXPECT_NE(master.Console({"status"}, kWithinMs).find("leader"), std::string::npos) << "try " << i;
    EXPECT_EQ(master.HttpGet("/health"), "OK") << "try " << i;
  }
}

// The master holds 1,536 connections at most (three quarters of a
// descriptor limit of 2,048) and closes none for being silent or holding a
// part of a request (as it would after 10 s by default). A storage node on
// persistent connections and one that connects anew for every heartbeat beat
// meanwhile.
class IdleConnectionsGiveWayTest : public ::testing::Test {
 protected:
  static constexpr int kServed = 1536;

  void SetUp() override {
    if (!MasterProcess::NamespacesAvailable()) {
      GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
    }
    ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
    MasterProcess::Options options;
    options.open_files_soft = 2048;
    options.open_files_hard = 2048;
    // The disks' time-out, 50 beat periods, is the bound the master keeps
    // for its nodes here; shorter, a crowded machine (a sanitizer's build at
    // load 40) took a beating disk down with no fault of the master's.
    options.config_lines = {"qn_default_hb_msec=10000", "qn_request_read_timeout_ms=0"};
    std::string failure;
    master_ = TestLeader::Start(QUARNEL_BINARY, options, &failure);
    ASSERT_NE(master_, nullptr) << failure;
    ASSERT_TRUE(BuildBootedCluster(*master_, 2, 3, &failure)) << failure;
    const rpc::ConnectionType kinds[] = {rpc::CONNECTION_TYPE_POOLED, rpc::CONNECTION_TYPE_SHORT};
    for (int node = 0; node < 2; ++node) {
      std::vector<::store::BatchHeartbeatRequest> batch(1);
      for (uint32_t disk = 1; disk <= 3; ++disk) *batch[0].add_req() = StorageNodeClient::Beat(node * 3 + disk, 0, 0);
      BeatingNodes::Options beating;
      beating.period = std::chrono::milliseconds(200);
      beating.connection_type = kinds[node];
      nodes_.push_back(std::make_unique<BeatingNodes>(master_->address(), std::move(batch), beating));
      ASSERT_TRUE(nodes_.back()->Boot(&failure)) << failure;
      nodes_.back()->Start();
    }
    for (auto& nodes : nodes_) {
      ASSERT_TRUE(nodes->AwaitBeats(5, std::chrono::seconds(60)));
      nodes->TakeWindow();
    }
  }

  void TearDown() override {
    for (auto& nodes : nodes_) nodes->Stop();
    if (master_ != nullptr) {
      std::string failure;
      EXPECT_TRUE(TestLeader::Stop(*master_, &failure)) << failure;
    }
  }

  // Both nodes had every beat answered and accepted, beats sent while the
  // connections are held among them (a test may end its calls within one
  // period), and every disk is up.
  void ExpectDisksKept() {
    for (auto& nodes : nodes_) {
      EXPECT_TRUE(nodes->AwaitBeats(2, std::chrono::seconds(60)));
      const BeatWindow seen = nodes->TakeWindow();
      EXPECT_GT(seen.sent, 0u);
      EXPECT_EQ(seen.refused(), 0u) << seen.ReasonText();
    }
    const std::string status = master_->Console({"status"});
    EXPECT_NE(status.find(" 6 in, 6 up, 0 down, 0 dead"), std::string::npos) << status;
  }

  std::unique_ptr<MasterProcess> master_;
  std::vector<std::unique_ptr<BeatingNodes>> nodes_;
};

TEST_F(IdleConnectionsGiveWayTest, ConnectionsRestingAfterOneRequest) {
  // Three addresses each open 600 connections, ask /health once on each,
  // keeping the connection, and rest: more than the master holds.
  const char* kHealth = "GET /health HTTP/1.1\r\nHost: q\r\n\r\n";
  IdlePeer first("127.0.0.2", master_->port(), 600, kHealth);
  IdlePeer second("127.0.0.3", master_->port(), 600, kHealth);
  IdlePeer third("127.0.0.4", master_->port(), 600, kHealth);
  ASSERT_TRUE(AwaitClosedInAll({&first, &second, &third}, 3 * 600 - kServed, std::chrono::seconds(60)))
      << master_->Output();
  ExpectNewCallersServed(*master_);
  ExpectDisksKept();
  EXPECT_TRUE(master_->WaitForOutput("to make room for a new one", std::chrono::seconds(30)));
}

TEST_F(IdleConnectionsGiveWayTest, SilentConnectionsThatReconnectAtOnce) {
  // Two addresses each hold 1,000 connections that send nothing and come
  // back as soon as they are closed.
  IdlePeer first("127.0.0.2", master_->port(), 1000, "", /*reconnect=*/true);
  IdlePeer second("127.0.0.3", master_->port(), 1000, "", /*reconnect=*/true);
  ASSERT_TRUE(AwaitClosedInAll({&first, &second}, 2 * 1000 - kServed, std::chrono::seconds(60)))
      << master_->Output();
  ExpectNewCallersServed(*master_);
  ExpectDisksKept();
}

TEST_F(IdleConnectionsGiveWayTest, OneByteHoldersThatReconnectAtOnce) {
  // Three addresses each hold 1,000 connections that send the first byte of
  // a frame and nothing more, and come back with it as soon as they are
  // closed: none of them is ever idle.
  IdlePeer first("127.0.0.2", master_->port(), 1000, "P", /*reconnect=*/true);
  IdlePeer second("127.0.0.3", master_->port(), 1000, "P", /*reconnect=*/true);
  IdlePeer third("127.0.0.4", master_->port(), 1000, "P", /*reconnect=*/true);
  ASSERT_TRUE(AwaitClosedInAll({&first, &second, &third}, 3 * 1000 - kServed, std::chrono::seconds(60)))
      << master_->Output();
  ExpectNewCallersServed(*master_);
  ExpectDisksKept();
}

}  // namespace
}  // namespace dovex::orvo::testing
