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
// --call_first=known|unknown: each connection completes a call before it
//   begins its frame (known: one the target serves, an echo or a
//   cluster-info call; unknown: a method it lacks, answered with an error),
//   in the same write, or with --call_apart in a write of its own, the
//   frame sent once the answer came.
// --call_repeats=N (with --call_apart): the call is sent N times over the
//   kept connection, each once the answer before came; with
//   --protocol=http --call_first=known, N keep-alive GETs of /health, then
//   the abandoned POST.
// --unread_answers=N (with --call_apart): once the first call's answer
//   came, N more calls go (echoes answered with --answer_kib each, or
//   cluster-info calls), and the frame a moment later, their answers left
//   unread behind a small receive buffer: the target's writes to the
//   connection wait for room.
// --protocol=http: the connections speak HTTP instead: the call is
//   GET /health (unknown: a page the target lacks), the frame a POST whose
//   header names a body of 65,536 bytes, of which --sent_kib (65,000 bytes
//   at most) are sent.
//
// Beside the healthy peer an operator asks for /health and /status in turn
// every --page_ms over a connection it keeps, and a supervisor asks for
// /health on a new connection each time, as often; each line gives the
// slowest page of each too.
//
//   rpc_begun_frames_bench [--target=rpc] [--discard] [--mode=hold]
//                          [--frames=1000,2000,4000] [--addresses=200]
//                          [--hold_seconds=8] [--frame_mib=64 | --frame_bytes=N]
//                          [--sent_kib=64 | --sent_bytes=N]
//                          [--call_first=none] [--call_apart] [--call_repeats=1]
//                          [--unread_answers=0]
//                          [--answer_kib=64] [--protocol=binary]
//                          [--pace_ms=2] [--nodes=32] [--beat_ms=100]
//                          [--quarnel=path]
#include <arpa/inet.h>
#include <gflags/gflags.h>
#include <netinet/in.h>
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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_bench.pb.h"
#include "frame_beginners.h"
#include "int_list.h"
#include "rpc/channel.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/server.h"
#include "rpc_meta.pb.h"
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
DEFINE_int64(frame_bytes, 0, "Body size each begun frame's header names, in bytes, when not 0 (for --frame_mib)");
DEFINE_int64(sent_bytes, 0, "Bytes of each body sent before holding, when not 0 (for --sent_kib)");
DEFINE_string(call_first, "none",
              "A call each connection completes before its frame: none; known, one the target serves; "
              "unknown, a method the target lacks");
DEFINE_bool(call_apart, false, "The call in a write of its own, the frame sent once its answer came");
DEFINE_int32(call_repeats, 1,
             "With --call_apart: times the call is sent over the kept connection, each once the answer "
             "before came, before the frame");
DEFINE_int32(unread_answers, 0,
             "With --call_apart and a binary call first: calls sent once its answer came, whose answers "
             "are left unread behind a small receive buffer, the frame sent a moment later");
DEFINE_int32(answer_kib, 64, "rpc: each unread answer's size, in KiB");
DEFINE_string(protocol, "binary",
              "binary: calls and frames of the RPC protocol; http: GET /health first, a POST with a "
              "body of at most 65,000 of its 65,536 bytes as the frame");
DEFINE_int32(pace_ms, 2, "rpc: pause between the healthy client's calls");
DEFINE_int32(page_ms, 100, "Pause between the operator's pages");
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
    // "size:N" asks for an answer of N bytes.
    const std::string& payload = request->payload();
    if (payload.compare(0, 5, "size:") == 0) {
      response->set_payload(std::string(std::stoul(payload.substr(5)), 'a'));
    } else {
      response->set_payload(payload);
    }
  }
};

std::string U32(uint32_t v) {
  const uint32_t be = htonl(v);
  return std::string(reinterpret_cast<const char*>(&be), 4);
}

bool SpeaksHttp() { return FLAGS_protocol == "http"; }

// A binary call of the target's method (known: an echo of `payload`, or an
// empty cluster-info request; else one the target lacks).
std::string BinaryCall(bool known, int64_t correlation_id, const std::string& payload) {
  const bool master = FLAGS_target == "master";
  dovex::orvo::rpc::wire::RpcMeta meta;
  meta.mutable_request()->set_service_name(master ? "store.QuarnelService" : "orvo_rpc_bench.EchoService");
  meta.mutable_request()->set_method_name(!known ? "NoSuchMethod" : master ? "DealClusterInfoRequest" : "Echo");
  meta.set_correlation_id(correlation_id);
  orvo_rpc_bench::EchoMessage echo;
  echo.set_payload(payload);
  // A cluster-info request is empty.
  const std::string message = master ? "" : echo.SerializeAsString();
  const std::string serialized = meta.SerializeAsString();
  return "PRPC" + U32(uint32_t(serialized.size() + message.size())) + U32(uint32_t(serialized.size())) +
         serialized + message;
}

// The call each connection completes first (--call_first), empty for none.
std::string FirstCall() {
  if (FLAGS_call_first == "none") return "";
  if (SpeaksHttp()) {
    return std::string("GET ") + (FLAGS_call_first == "known" ? "/health" : "/no_such_page") +
           " HTTP/1.1\r\nHost: b\r\n\r\n";
  }
  return BinaryCall(FLAGS_call_first == "known", 1, "first");
}

// The calls whose answers each connection leaves unread (--unread_answers):
// echoes answered with --answer_kib each, or cluster-info calls.
std::string UnreadCalls() {
  std::string calls;
  const std::string size = "size:" + std::to_string(size_t(FLAGS_answer_kib) << 10);
  for (int i = 0; i < FLAGS_unread_answers; ++i) calls += BinaryCall(true, 2 + i, size);
  return calls;
}

// What each connection sends of its large request (--frame_mib or
// --frame_bytes, --sent_kib or --sent_bytes).
std::string BegunRequest() {
  const size_t sent = FLAGS_sent_bytes > 0 ? size_t(FLAGS_sent_bytes) : size_t(FLAGS_sent_kib) << 10;
  if (SpeaksHttp()) {
    return "POST /health HTTP/1.1\r\nHost: b\r\nContent-Length: 65536\r\n\r\n" +
           std::string(std::min<size_t>(sent, 65000), 'x');
  }
  const uint32_t body = FLAGS_frame_bytes > 0 ? uint32_t(FLAGS_frame_bytes) : uint32_t(FLAGS_frame_mib) << 20;
  return "PRPC" + U32(body) + U32(0) + std::string(std::min<size_t>(sent, body), 'x');
}

// Reads and drops whatever its connections send, on one thread: where the
// frames go with --discard. Each read is answered with a few bytes, so that
// a peer that awaits the answer to its first call (--call_apart), or to
// each of its calls (--call_repeats), goes on as it would with the target.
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
          ::send(fd, "answered", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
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

// An operator asking the target's status pages over a connection it keeps:
// /health and /status in turn, every --page_ms; or (`kept` false) a
// supervisor asking /health on a new connection each time.
class PageReader {
 public:
  PageReader(int port, bool kept) : kept_(kept), thread_([this, port] { Run(port); }) {}
  ~PageReader() {
    stop_ = true;
    thread_.join();
  }
  // Milliseconds each page took since the last take, sorted; a page not
  // answered within 30 s counts 30 s.
  std::vector<double> TakeLatencies() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<double> out = std::move(done_);
    done_.clear();
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  static int Connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  // Sends `request` on `fd` and reads its whole answer; false when it
  // closed or took 30 s.
  static bool Ask(int fd, const std::string& request) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) return false;
    const timeval wait{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
    std::string answer;
    char buf[16 << 10];
    for (;;) {
      const size_t head = answer.find("\r\n\r\n");
      const size_t length_at = answer.find("Content-Length: ");
      if (head != std::string::npos && length_at != std::string::npos &&
          answer.size() >= head + 4 + std::stoul(answer.substr(length_at + 16))) {
        return true;
      }
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      answer.append(buf, size_t(n));
    }
  }
  void Run(int port) {
    int fd = -1;
    for (int page = 0; !stop_.load(); ++page) {
      const auto begun = Clock::now();
      if (fd < 0) fd = Connect(port);
      const bool answered = fd >= 0 && Ask(fd, page % 2 == 0 || !kept_ ? "GET /health HTTP/1.1\r\nHost: b\r\n\r\n"
                                                                       : "GET /status HTTP/1.1\r\nHost: b\r\n\r\n");
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begun).count();
      if ((!answered || !kept_) && fd >= 0) {
        ::close(fd);
        fd = -1;
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        done_.push_back(answered ? ms : 30000.0);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(FLAGS_page_ms));
    }
    if (fd >= 0) ::close(fd);
  }

  const bool kept_;
  std::atomic<bool> stop_{false};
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
  if (FLAGS_call_first != "none" && FLAGS_call_first != "known" && FLAGS_call_first != "unknown") {
    std::fprintf(stderr, "--call_first is none, known or unknown\n");
    return 1;
  }
  if (FLAGS_protocol != "binary" && !SpeaksHttp()) {
    std::fprintf(stderr, "--protocol is binary or http\n");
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
  FrameBeginners beginners;
  beginners.port = port;
  beginners.addresses = FLAGS_addresses;
  beginners.call = FirstCall();
  beginners.call_apart = FLAGS_call_apart && !beginners.call.empty();
  beginners.call_repeats = beginners.call_apart ? std::max(1, FLAGS_call_repeats) : 1;
  beginners.frame = BegunRequest();
  if (beginners.call_apart && !SpeaksHttp() && FLAGS_unread_answers > 0) {
    beginners.unread_calls = UnreadCalls();
    beginners.receive_buffer = 4096;  // the kernel's least, about
  }
  beginners.reset = FLAGS_mode == "reset";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(orders[1]);
    ::close(replies[0]);
    BeginFrames(beginners, orders[0], replies[1]);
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
  PageReader pages(served_port, true);
  PageReader supervisor(served_port, false);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  served->TakeLatencies();
  pages.TakeLatencies();
  supervisor.TakeLatencies();

  std::printf("%-14s %-8s %8s %9s %9s %9s %9s %12s %13s %13s\n", "begun frames", "phase", "calls", "p50 ms",
              "p99 ms", "max ms", "cpu s", "cpu ms/frame", "page max ms", "new max ms");
  const auto window = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(FLAGS_hold_seconds));
  // Latencies of the window's phases so far, for its line in all.
  std::vector<double> window_ms;
  std::vector<double> window_page_ms;
  std::vector<double> window_new_ms;
  // CPU seconds the server spends a second at rest: what the frames cost is
  // what it spends above that.
  double rest_rate = 0;
  const auto line = [&rest_rate](int held, const char* phase, std::vector<double> ms, double spent,
                                 double seconds, const std::vector<double>& page_ms,
                                 const std::vector<double>& new_ms) {
    std::sort(ms.begin(), ms.end());
    const double above_rest = spent - rest_rate * seconds;
    std::printf("%-14d %-8s %8zu %9.2f %9.2f %9.2f %9.2f %12.3f %13.2f %13.2f\n", held, phase, ms.size(),
                Percentile(ms, 0.5), Percentile(ms, 0.99), ms.empty() ? 0 : ms.back(), spent,
                held > 0 ? above_rest * 1000 / held : 0.0,
                page_ms.empty() ? 0 : *std::max_element(page_ms.begin(), page_ms.end()),
                new_ms.empty() ? 0 : *std::max_element(new_ms.begin(), new_ms.end()));
    std::fflush(stdout);
  };
  // One line for the calls answered since the last line and the CPU spent
  // since `*cpu` and `*from`, which then move on to now.
  const auto report = [&](int held, const char* phase, double* cpu, Clock::time_point* from) {
    const double cpu_now = served->CpuSeconds();
    const auto now = Clock::now();
    const std::vector<double> ms = served->TakeLatencies();
    window_ms.insert(window_ms.end(), ms.begin(), ms.end());
    const std::vector<double> page_ms = pages.TakeLatencies();
    window_page_ms.insert(window_page_ms.end(), page_ms.begin(), page_ms.end());
    const std::vector<double> new_ms = supervisor.TakeLatencies();
    window_new_ms.insert(window_new_ms.end(), new_ms.begin(), new_ms.end());
    line(held, phase, ms, cpu_now - *cpu, std::chrono::duration<double>(now - *from).count(), page_ms, new_ms);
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
    window_page_ms.clear();
    window_new_ms.clear();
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
    line(began, "all", window_ms, cpu - cpu_before, std::chrono::duration<double>(from - start).count(),
         window_page_ms, window_new_ms);
  }
  WriteInt(orders[1], 0);
  ::waitpid(child, nullptr, 0);
  if (served->failed() > 0) std::printf("healthy calls failed: %d\n", served->failed());
  return 0;
}
