// Peers that open many connections to the quarnel program and send nothing
// cannot lock the others out: each peer address keeps at most its share,
// and connections that never send a request are closed a while later.
// The peers are child processes on loopback addresses of their own.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "master_process.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

constexpr int kMaxHeld = 4096;

// A peer process at `source` that opens `count` connections to `port` and
// sends nothing. It reports on a pipe how many of them the master has
// closed, each time that number grows. Async-signal-safe calls only: the
// test process has threads.
class IdlePeer {
 public:
  IdlePeer(const char* source, int port, int count) {
    int report[2];
    if (::pipe(report) != 0) return;
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::close(report[0]);
      Run(source, port, count, report[1]);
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

  // Waits until at least `closed` of its connections were closed by the
  // master; returns the last count reported (-1 when the peer failed).
  int AwaitClosed(int closed, std::chrono::seconds deadline) {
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
  [[noreturn]] static void Run(const char* source, int port, int count, int report) {
    static pollfd fds[kMaxHeld];
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(static_cast<uint16_t>(port));
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < count; ++i) {
      fds[i].fd = ::socket(AF_INET, SOCK_STREAM, 0);
      fds[i].events = POLLIN;
      if (fds[i].fd < 0 || ::bind(fds[i].fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
          ::connect(fds[i].fd, reinterpret_cast<sockaddr*>(&remote), sizeof(remote)) != 0) {
        ::_exit(1);
      }
    }
    int closed = 0;
    while (closed < count) {
      if (::poll(fds, count, -1) <= 0) continue;
      for (int i = 0; i < count; ++i) {
        if (fds[i].fd >= 0 && fds[i].revents != 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;  // poll skips it from now on
          ++closed;
        }
      }
      if (::write(report, &closed, sizeof(closed)) != sizeof(closed)) ::_exit(1);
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

}  // namespace
}  // namespace dovex::orvo::testing
