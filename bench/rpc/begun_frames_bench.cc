// Begun frames beside a healthy peer: connections that each send the header
// of a large frame and the first bytes of its body, then hold, while a
// healthy peer calls the server at a steady pace. Prints, for a resting
// window and for each number of begun frames as they begin, are read, are
// held and close, the healthy calls' p50 / p99 / max latency and the CPU the
// server spent, in all and per begun frame (above what it spends at rest);
// and a line for each whole window. The holding connections come from a
// child process (forked before anything else starts).
//
// --target=rpc: an echo server of the RPC layer in this process, called by
//   one client every --pace_ms; the CPU is this process's (server and
//   client).
// --target=master: a quarnel master on a local etcd, its cluster's storage
//   nodes heartbeating it every --beat_ms; the CPU is the master's. Needs
//   root (the master gets a private /var/run).
// --discard: the baseline of either target: the frames go to a server that
//   reads and discards them, beside the target, on this machine.
//
// --mode=reset: each window instead begins frames one after another for
//   its whole length, each reset as soon as its bytes are sent, the number
//   of --frames open at a time at most; the CPU per frame is then per frame
//   begun.
//
//   rpc_begun_frames_bench [--target=rpc] [--discard] [--mode=hold]
//                          [--frames=1000,2000,4000] [--addresses=200]
//                          [--hold_seconds=8] [--frame_mib=64] [--sent_kib=64]
//                          [--pace_ms=2] [--nodes=32] [--beat_ms=100]
//                          [--quarnel=path]
#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_bench.pb.h"
#include "int_list.h"
#include "rpc/channel.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "served_under_load.h"

DEFINE_string(target, "rpc",
              "rpc: an echo server of the RPC layer; master: a quarnel master");
DEFINE_bool(discard, false, "The frames go to a server that discards them, beside the target: the baseline");
DEFINE_string(mode, "hold", "hold: the frames are held for the window; reset: begun and reset");
DEFINE_string(frames, "1000,2000,4000", "Numbers of begun frames held at once, one per connection");
DEFINE_int32(addresses, 200, "Loopback addresses the holding connections come from");
DEFINE_double(hold_seconds, 8, "Seconds each window lasts (the frames are held for it)");
DEFINE_int32(frame_mib, 64, "Body size each begun frame's header names, in MiB");
DEFINE_int32(sent_kib, 64, "Bytes of each body sent before holding, in KiB");
DEFINE_int32(pace_ms, 2, "rpc: pause between the healthy client's calls");
DEFINE_int32(nodes, 32, "master: storage nodes of 3 disks heartbeating the master");
DEFINE_int32(beat_ms, 100, "master: each node's heartbeat period");
DEFINE_string(quarnel, QUARNEL_BINARY, "master: the master program");

namespace {

namespace rpc = dovex::orvo::rpc;
using Clock = std::chrono::steady_clock;

class EchoImpl : public orvo_rpc_bench::EchoService {
 public:
  void Echo(google::protobuf::RpcController*, const orvo_rpc_bench::EchoMessage* request,
            orvo_rpc_bench::EchoMessage* response, google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    response->set_payload(request->payload());
  }
};

std::string U32(uint32_t v) {
  const uint32_t be = htonl(v);
  return std::string(reinterpret_cast<const char*>(&be), 4);
}

bool SendAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

bool ReadInt(int fd, int* value) { return ::read(fd, value, sizeof(*value)) == ssize_t(sizeof(*value)); }
void WriteInt(int fd, int value) {
  if (::write(fd, &value, sizeof(value)) != ssize_t(sizeof(value))) _exit(1);
}

// A connection to `port` from the `i`-th loopback address of the holders
// that sent `begun`; -1 when it could not.
int BeginFrame(int i, int port, const std::string& begun) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | uint32_t(1 + i % FLAGS_addresses));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 || !SendAll(fd, begun)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void Reset(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  ::close(fd);
}

// The child: for each count read from `orders`, opens that many connections
// to `port` from 127.0.1.1 and on, sends each its begun frame, tells how
// many it opened on `replies`, then closes them when told, telling how many
// it began. With --mode=reset it tells the count at once and begins frames
// until told, each reset once `count` newer ones are open.
[[noreturn]] void HoldFrames(int orders, int replies, int port) {
  const std::string begun = "PRPC" + U32(uint32_t(FLAGS_frame_mib) << 20) + U32(0) +
                            std::string(size_t(FLAGS_sent_kib) << 10, 'x');
  int count = 0;
  while (ReadInt(orders, &count) && count > 0) {
    std::deque<int> fds;
    int began = 0;
    if (FLAGS_mode == "reset") {
      WriteInt(replies, count);
      pollfd told{orders, POLLIN, 0};
      for (int i = 0; ::poll(&told, 1, 0) == 0; ++i) {
        const int fd = BeginFrame(i, port, begun);
        if (fd < 0) continue;
        ++began;
        fds.push_back(fd);
        if (int(fds.size()) > count) {
          Reset(fds.front());
          fds.pop_front();
        }
      }
      ReadInt(orders, &count);
      for (int fd : fds) Reset(fd);
    } else {
      for (int i = 0; i < count; ++i) {
        const int fd = BeginFrame(i, port, begun);
        if (fd >= 0) fds.push_back(fd);
      }
      began = int(fds.size());
      WriteInt(replies, began);
      ReadInt(orders, &count);  // the window ended
      for (int fd : fds) ::close(fd);
    }
    WriteInt(replies, began);
  }
  _exit(0);
}

// Reads and drops whatever its connections send, on one thread: where the
// frames go with --discard.
class DiscardServer {
 public:
  ~DiscardServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  bool Start(int port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(listener_, SOMAXCONN) != 0) {
      return false;
    }
    thread_ = std::thread([this] { Run(); });
    return true;
  }

 private:
  void Run() {
    const int poller = ::epoll_create1(0);
    epoll_event listening{EPOLLIN, {}};
    listening.data.fd = listener_;
    ::epoll_ctl(poller, EPOLL_CTL_ADD, listener_, &listening);
    std::vector<char> sink(1 << 20);
    epoll_event events[256];
    while (!stop_.load()) {
      const int n = ::epoll_wait(poller, events, 256, 100);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == listener_) {
          for (int conn; (conn = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK)) >= 0;) {
            epoll_event reading{EPOLLIN, {}};
            reading.data.fd = conn;
            ::epoll_ctl(poller, EPOLL_CTL_ADD, conn, &reading);
          }
          continue;
        }
        ssize_t got;
        while ((got = ::read(fd, sink.data(), sink.size())) > 0) {
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) ::close(fd);
      }
    }
    ::close(poller);
    ::close(listener_);
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// An echo server of the RPC layer in this process, called by one client at a
// steady pace.
class EchoServed : public ServedUnderLoad {
 public:
  ~EchoServed() override {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    server_.Stop(0);
    server_.Join();
  }
  bool Start(int port) {
    if (server_.AddService(&service_, rpc::SERVER_DOESNT_OWN_SERVICE) != 0) return false;
    // As the master serves its peers: room for every connection, 1,024 per
    // address, 10 s to complete a request.
    rpc::ServerOptions options;
    options.max_connections_per_peer = 1024;
    options.request_read_timeout_ms = 10000;
    const std::string address = "127.0.0.1:" + std::to_string(port);
    if (server_.Start(address.c_str(), &options) != 0) {
      std::fprintf(stderr, "cannot serve on %s\n", address.c_str());
      return false;
    }
    rpc::ChannelOptions channel_options;
    channel_options.timeout_ms = 30000;
    if (channel_.Init(address.c_str(), &channel_options) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  std::vector<double> TakeLatencies() override {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> out = std::move(done_);
    done_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }
  int failed() override { return failed_.load(); }
  double CpuSeconds() override {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }

 private:
  void Run() {
    orvo_rpc_bench::EchoService_Stub stub(&channel_);
    orvo_rpc_bench::EchoMessage request;
    request.set_payload(std::string(200, 'h'));
    while (!stop_.load()) {
      rpc::Controller cntl;
      orvo_rpc_bench::EchoMessage response;
      const auto begun = Clock::now();
      stub.Echo(&cntl, &request, &response, nullptr);
      const auto end = Clock::now();
      if (cntl.Failed()) {
        ++failed_;
      } else {
        std::lock_guard<std::mutex> lock(mu_);
        done_.push_back(std::chrono::duration<double, std::milli>(end - begun).count());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(FLAGS_pace_ms));
    }
  }

  rpc::Server server_;
  EchoImpl service_;
  rpc::Channel channel_;
  std::atomic<bool> stop_{false};
  std::atomic<int> failed_{0};
  std::mutex mu_;
  std::vector<double> done_;
  std::thread thread_;
};

// A free loopback port; 0 when none was found.
int FreePort() {
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  const bool found = ::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
                     ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(probe);
  return found ? ntohs(addr.sin_port) : 0;
}

// The value at quantile `p` of the sorted `v`.
double Percentile(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  const std::vector<int> frames = ParseIntList(FLAGS_frames);
  if (FLAGS_target != "rpc" && FLAGS_target != "master") {
    std::fprintf(stderr, "--target is rpc or master\n");
    return 1;
  }
  if (FLAGS_mode != "hold" && FLAGS_mode != "reset") {
    std::fprintf(stderr, "--mode is hold or reset\n");
    return 1;
  }
  int orders[2];
  int replies[2];
  if (::pipe(orders) != 0 || ::pipe(replies) != 0) return 1;

  // Free ports, known to the child, which is forked before any thread
  // starts: where the frames go, and (--discard) the target.
  const int port = FreePort();
  const int served_port = FLAGS_discard ? FreePort() : port;
  if (port == 0 || served_port == 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(orders[1]);
    ::close(replies[0]);
    HoldFrames(orders[0], replies[1], port);
  }
  ::close(orders[0]);
  ::close(replies[1]);
  std::unique_ptr<ServedUnderLoad> served;
  DiscardServer discard;
  if (!FLAGS_discard || discard.Start(port)) {
    if (FLAGS_target == "master") {
      served = StartBeatenMaster(FLAGS_quarnel, served_port, FLAGS_nodes, FLAGS_beat_ms);
    } else {
      auto echo = std::make_unique<EchoServed>();
      if (echo->Start(served_port)) served = std::move(echo);
    }
  }
  if (served == nullptr) {
    WriteInt(orders[1], 0);
    ::waitpid(child, nullptr, 0);
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  served->TakeLatencies();

  std::printf("%-14s %-8s %8s %9s %9s %9s %9s %12s\n", "begun frames", "phase", "calls", "p50 ms", "p99 ms",
              "max ms", "cpu s", "cpu ms/frame");
  const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(FLAGS_hold_seconds));
  // Latencies of the window's phases so far, for its line in all.
  std::vector<double> window_ms;
  // CPU seconds the server spends a second at rest: what the frames cost is
  // what it spends above that.
  double rest_rate = 0;
  const auto line = [&rest_rate](int held, const char* phase, std::vector<double> ms, double spent,
                                 double seconds) {
    std::sort(ms.begin(), ms.end());
    const double above_rest = spent - rest_rate * seconds;
    std::printf("%-14d %-8s %8zu %9.2f %9.2f %9.2f %9.2f %12.3f\n", held, phase, ms.size(), Percentile(ms, 0.5),
                Percentile(ms, 0.99), ms.empty() ? 0 : ms.back(), spent,
                held > 0 ? above_rest * 1000 / held : 0.0);
    std::fflush(stdout);
  };
  // One line for the calls answered since the last line and the CPU spent
  // since `*cpu` and `*from`, which then move on to now.
  const auto report = [&](int held, const char* phase, double* cpu, Clock::time_point* from) {
    const double cpu_now = served->CpuSeconds();
    const auto now = Clock::now();
    const std::vector<double> ms = served->TakeLatencies();
    window_ms.insert(window_ms.end(), ms.begin(), ms.end());
    line(held, phase, ms, cpu_now - *cpu, std::chrono::duration<double>(now - *from).count());
    *cpu = cpu_now;
    *from = now;
  };
  {
    double cpu = served->CpuSeconds();
    const auto from = Clock::now();
    std::this_thread::sleep_for(window);
    rest_rate = (served->CpuSeconds() - cpu) / std::chrono::duration<double>(Clock::now() - from).count();
    auto at = from;
    report(0, "rest", &cpu, &at);
  }
  // Each window: the frames begun (connections opened and their bytes
  // sent), held until the window ends, then closed (and a second to settle);
  // or, with --mode=reset, begun and reset all the window long.
  const bool reset = FLAGS_mode == "reset";
  for (const int count : frames) {
    const auto start = Clock::now();
    auto from = start;
    const double cpu_before = served->CpuSeconds();
    double cpu = cpu_before;
    window_ms.clear();
    WriteInt(orders[1], count);
    int opened = 0;
    if (!ReadInt(replies[0], &opened)) return 1;
    if (!reset) {
      report(opened, "begin", &cpu, &from);
      // The server reads what was sent in the first moments; then the
      // frames are only held.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      report(opened, "read", &cpu, &from);
    }
    std::this_thread::sleep_until(start + window);
    if (!reset) report(opened, "hold", &cpu, &from);
    WriteInt(orders[1], 1);  // let them go
    int began = 0;
    if (!ReadInt(replies[0], &began)) return 1;
    if (reset) report(began, "flood", &cpu, &from);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    report(began, "close", &cpu, &from);
    line(began, "all", window_ms, cpu - cpu_before,
         std::chrono::duration<double>(from - start).count());
  }
  WriteInt(orders[1], 0);
  ::waitpid(child, nullptr, 0);
  if (served->failed() > 0) std::printf("healthy calls failed: %d\n", served->failed());
  return 0;
}
