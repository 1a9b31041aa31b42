// Peers that pipeline requests on many connections and never read the
// answers hold a bounded part of the quarnel program's memory: the master
// stops reading them once they hold their share, closes those that read
// nothing for long, and gives what it freed back to the system. Heartbeats,
// /health and new callers are served all the while, a new caller's call
// run whatever the flood queued, and heartbeats go on when the flood's
// connections close. The peers are child processes on loopback addresses of
// their own.
//
// What is judged is the master's own: no heartbeat answered later than the
// disks' time-out (past it they would go down, whatever the machine), no
// probe refused or broken. How long a probe waits is a figure of the
// machine; its calls wait long enough that only a master that never runs
// them fails it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "beating_nodes.h"
#include "booted_cluster.h"
#include "master_process.h"
#include "peer_process.h"
#include "quarnel.pb.h"
#include "resident_memory.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "rpc/errors.h"
#include "rpc_meta.pb.h"
#include "storage_node_client.h"
#include "test_leader.h"

namespace dovex::orvo::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxConnections = 128;  // of one peer process
constexpr auto kHeartbeatTimeout = std::chrono::seconds(10);  // qn_default_hb_msec
constexpr int kProbeCallMs = 60000;  // a probe's call: a loaded machine cannot decide it

// The master's resident set, in MiB (0 when it cannot be read).
long RssMiB(pid_t pid) { return long(ResidentBytes(pid) >> 20); }

std::string U32(uint32_t v) {
  const uint32_t be = htonl(v);
  return std::string(reinterpret_cast<const char*>(&be), 4);
}

// `count` cluster-info calls back to back, as frames of the binary protocol.
std::string ClusterInfoCalls(int count) {
  std::string calls;
  const std::string payload = ::store::ClusterInfoRequest().SerializeAsString();
  for (int i = 1; i <= count; ++i) {
    rpc::wire::RpcMeta meta;
    meta.mutable_request()->set_service_name("store.QuarnelService");
    meta.mutable_request()->set_method_name("DealClusterInfoRequest");
    meta.set_correlation_id(i);
    const std::string bytes = meta.SerializeAsString();
    calls += "PRPC" + U32(uint32_t(bytes.size() + payload.size())) + U32(uint32_t(bytes.size())) + bytes + payload;
  }
  return calls;
}

// `count` keep-alive GETs of `path` back to back.
std::string HttpGets(const char* path, int count) {
  std::string gets;
  for (int i = 0; i < count; ++i) gets += std::string("GET ") + path + " HTTP/1.1\r\nHost: q\r\n\r\n";
  return gets;
}

// A peer process at `source` that opens `count` connections to `port` with
// the smallest receive buffer, sends `requests` on each again and again as
// fast as the master takes them, and never reads an answer; a connection the
// master closes is opened anew. Async-signal-safe calls only: the test
// process has threads.
class UnreadPeer {
 public:
  UnreadPeer(const char* source, int port, int count, const std::string& requests) {
    pid_ = ForkPeer();
    if (pid_ == 0) {
      Run(source, port, std::min(count, kMaxConnections), requests);
    }
  }
  ~UnreadPeer() { Stop(); }
  UnreadPeer(const UnreadPeer&) = delete;
  UnreadPeer& operator=(const UnreadPeer&) = delete;

  // Closes every connection of it.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static int Open(const sockaddr_in& local, const sockaddr_in& remote) {
    const int fd = ConnectFrom(local, remote, /*receive_buffer=*/1);  // the kernel rounds it up to its least
    if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
  }

  [[noreturn]] static void Run(const char* source, int port, int count, const std::string& requests) {
    static pollfd fds[kMaxConnections];
    static size_t sent[kMaxConnections];
    const sockaddr_in local = Ipv4(source, 0);
    const sockaddr_in remote = Ipv4("127.0.0.1", port);
    for (int i = 0; i < count; ++i) {
      fds[i].fd = Open(local, remote);
      fds[i].events = POLLOUT;
    }
    for (;;) {
      ::poll(fds, count, 100);
      for (int i = 0; i < count; ++i) {
        if (fds[i].fd < 0 || (fds[i].revents & (POLLERR | POLLHUP)) != 0) {
          if (fds[i].fd >= 0) ::close(fds[i].fd);
          fds[i].fd = Open(local, remote);
          sent[i] = 0;
          continue;
        }
        if ((fds[i].revents & POLLOUT) == 0) continue;
        const ssize_t n = ::send(fds[i].fd, requests.data() + sent[i], requests.size() - sent[i], MSG_NOSIGNAL);
        if (n > 0) sent[i] = (sent[i] + size_t(n)) % requests.size();
      }
    }
  }

  pid_t pid_ = -1;
};

// A new caller's cluster-info call from 127.0.0.1, on a connection of its
// own: run, and answered with its WWN. The flood, from other addresses,
// holds its calls in a share of its own, and a refusal, a hang or a broken
// connection is a failure.
bool ClusterInfoRuns(const MasterProcess& master, int timeout_ms, std::string* failure) {
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = timeout_ms;
  options.max_retry = 0;
  options.connection_type = rpc::CONNECTION_TYPE_SHORT;
  if (channel.Init(master.address().c_str(), &options) != 0) return false;
  rpc::Controller cntl;
  ::store::ClusterInfoRequest request;
  ::store::ClusterInfoResponse response;
  ::store::QuarnelService_Stub(&channel).DealClusterInfoRequest(&cntl, &request, &response, nullptr);
  if (!cntl.Failed() && response.r() == 0 && !response.wwn().empty()) return true;
  *failure = cntl.Failed() ? cntl.ErrorText() : "r = " + std::to_string(response.r());
  return false;
}

// Beats were sent, none refused, none answered later than the disks' time-out.
void ExpectHeartbeatsKept(const BeatWindow& seen) {
  EXPECT_GT(seen.sent, 0u);
  EXPECT_EQ(seen.refused(), 0u) << seen.ReasonText();
  EXPECT_LT(seen.max_ms(), std::chrono::milliseconds(kHeartbeatTimeout).count())
      << "p99 " << seen.Quantile(0.99) << " ms";
}

TEST(QuarnelUnreadAnswersTest, PeersThatNeverReadTheirAnswersHoldABoundedAmount) {
  if (!MasterProcess::NamespacesAvailable()) {
    GTEST_SKIP() << "needs root and unshare for a private /var/run per master";
  }
  ASSERT_TRUE(TestLeader::ClearKeys("/qn/"));
  ASSERT_NE(TestLeader::SharedEtcd(), nullptr);
  MasterProcess::Options options;
  options.binary = QUARNEL_BINARY;
  options.etcd_endpoint = TestLeader::SharedEtcd()->endpoint();
  options.config_lines = {"qn_default_hb_msec=" +
                          std::to_string(std::chrono::milliseconds(kHeartbeatTimeout).count())};
  options.lease_ttl = 10;         // a loaded machine must not depose it
  options.log_severity = "info";  // as in production
  auto master = std::make_unique<MasterProcess>(options);
  ASSERT_TRUE(master->Start());
  ASSERT_TRUE(master->WaitUntilServing(std::chrono::seconds(60))) << master->Output();
  std::string failure;
  ASSERT_TRUE(BuildBootedCluster(*master, 2, 3, &failure)) << failure;
  std::vector<::store::BatchHeartbeatRequest> batches(2);
  for (int node = 0; node < 2; ++node) {
    for (uint32_t disk = 1; disk <= 3; ++disk) *batches[node].add_req() = StorageNodeClient::Beat(node * 3 + disk, 0, 0);
  }
  BeatingNodes::Options beating;
  beating.period = std::chrono::milliseconds(200);
  // Longer than the disks' time-out: a late answer is seen as late rather
  // than as a failed call.
  beating.timeout_ms = 2 * int(std::chrono::milliseconds(kHeartbeatTimeout).count());
  BeatingNodes nodes(master->address(), std::move(batches), beating);
  ASSERT_TRUE(nodes.Boot(&failure)) << failure;
  nodes.Start();
  ASSERT_TRUE(nodes.AwaitBeats(5, std::chrono::seconds(60)));
  nodes.TakeWindow();
  const long before = RssMiB(master->pid());

  // 60 binary connections from one address and 100 HTTP connections from
  // another pipeline requests and read nothing.
  UnreadPeer binary("127.0.0.2", master->port(), 60, ClusterInfoCalls(4096));
  UnreadPeer http("127.0.0.3", master->port(), 100, HttpGets("/status", 1024));
  long most = before;
  int probes = 0;
  Clock::duration longest_probe{};
  const auto end = Clock::now() + std::chrono::seconds(35);
  while (Clock::now() < end) {
    const auto asked = Clock::now();
    EXPECT_EQ(master->HttpGet("/health"), "OK") << "probe " << probes;
    EXPECT_TRUE(ClusterInfoRuns(*master, kProbeCallMs, &failure))
        << "probe " << probes << ": " << failure;
    longest_probe = std::max(longest_probe, Clock::now() - asked);
    most = std::max(most, RssMiB(master->pid()));
    ++probes;
    std::this_thread::sleep_until(asked + std::chrono::milliseconds(500));
  }
  const BeatWindow seen = nodes.TakeWindow();
  std::cout << "master RSS " << before << " MiB before, at most " << most << " MiB under the attack; "
            << probes << " probes, the longest "
            << std::chrono::duration_cast<std::chrono::milliseconds>(longest_probe).count()
            << " ms; heartbeats p99 " << seen.Quantile(0.99) << " ms, longest " << seen.max_ms()
            << " ms" << std::endl;
  EXPECT_LE(most - before, 512);
  ExpectHeartbeatsKept(seen);

  // Once they are gone, what they held goes back to the system, while the
  // nodes beat on.
  binary.Stop();
  http.Stop();
  // The console is outside work, refused while the flood's calls drain.
  std::string status;
  for (const auto asked = Clock::now(); Clock::now() - asked < std::chrono::seconds(60);) {
    status = master->Console({"status"});
    if (status.find("busy") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(status.find(" 6 in, 6 up, 0 down, 0 dead"), std::string::npos) << status;
  const auto drained = Clock::now() + std::chrono::seconds(60);
  long now = RssMiB(master->pid());
  while (now - before > 128 && Clock::now() < drained) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    now = RssMiB(master->pid());
  }
  std::cout << "master RSS " << now << " MiB after the attack" << std::endl;
  EXPECT_LE(now - before, 128);
  // The heartbeats of the close, the frees and the memory given back: the
  // nodes' next 10 s of beats (at least) went through.
  EXPECT_TRUE(nodes.AwaitBeats(100, std::chrono::seconds(60)));
  const BeatWindow closing = nodes.TakeWindow();
  std::cout << "heartbeats from the close on: p99 " << closing.Quantile(0.99) << " ms, longest "
            << closing.max_ms() << " ms" << std::endl;
  ExpectHeartbeatsKept(closing);
  nodes.Stop();
  EXPECT_TRUE(TestLeader::Stop(*master, &failure)) << failure;
}

}  // namespace
}  // namespace dovex::orvo::testing
