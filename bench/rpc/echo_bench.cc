// Echo benchmark: the project's RPC layer and gRPC C++ side by side on
// loopback, with the same message sizes, thread counts and numbers of
// concurrent calls: asynchronous calls kept in flight, and synchronous
// callers (one thread per call in flight). Both servers run in a child
// process, so the CPU each side spends per call can be told apart. Prints
// calls per second, p50 / p99 latency and CPU microseconds per call of the
// server and the client, and the ratios of calls/s and p99.
//
//   rpc_echo_bench [--seconds=3] [--threads=8] [--sizes=64,4096]
//                  [--concurrency=1,16,256] [--sync_callers=64,256]
#include <gflags/gflags.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "echo_bench.pb.h"
#include "echo_bench_grpc.grpc.pb.h"
#include "int_list.h"
#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/server.h"

DEFINE_double(seconds, 3, "Measured seconds per point (after a short warm-up)");
DEFINE_int32(threads, 8, "Worker threads of each system's server (and gRPC's client)");
DEFINE_string(sizes, "64,4096", "Payload sizes in bytes");
// Each entry here and in sync_callers is run for each size, so the defaults give 2 x (3 + 2) = 10
// rows.
DEFINE_string(concurrency, "1,16,256", "Numbers of asynchronous calls kept in flight");
DEFINE_string(sync_callers, "64,256", "Numbers of threads making synchronous calls");
DEFINE_bool(grpc, true, "Also measure gRPC (the baseline); off: the RPC layer alone");

namespace rpc = dovex::orvo::rpc;
using orvo_rpc_bench::EchoMessage;
using Clock = std::chrono::steady_clock;

namespace {

// CPU seconds (user + system) a process has used so far.
double ProcessCpuSeconds(pid_t pid) {
  // A pid of 0 stands for the calling process, which getrusage answers in microseconds; another
  // process is read from /proc, in clock ticks.
  if (pid == 0) {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char buf[4096];
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  // Fields after the command name (which may hold spaces): utime is the
  // 12th and stime the 13th of them.
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  unsigned long utime = 0, stime = 0;
  std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  return double(utime + stime) / sysconf(_SC_CLK_TCK);
}

// Set by fork in main before any measurement, so that Measure can read the server's CPU from the
// client process.
pid_t g_server_pid = 0;

// Latencies of completed calls, recorded only while `recording` is set.
struct Recorder {
  static inline std::atomic<int> next_id{0};
  // Unique per Recorder, because a later one may lie at the same stack address. Record compares
  // ids to notice that a thread's cached buffer belongs to an earlier measurement.
  const int id = next_id.fetch_add(1);
  std::atomic<bool> recording{false};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::vector<int64_t> latencies_us;
  std::atomic<int> in_flight{0};
  std::condition_variable drained;

  void Record(int64_t us) {
    if (!recording.load(std::memory_order_relaxed)) return;
    thread_local std::vector<int64_t>* local = nullptr;
    thread_local int owner = -1;
    // A thread's first sample for this Recorder registers a buffer of its own under the lock;
    // later samples go there without locking, so recording adds little contention to the calls
    // being timed. The old pointer is replaced here before it could be used again.
    if (owner != id) {
      owner = id;
      std::lock_guard<std::mutex> lock(mu);
      buffers.push_back(std::make_unique<std::vector<int64_t>>());
      local = buffers.back().get();
      local->reserve(1 << 16);
    }
    local->push_back(us);
  }
  // Merges the per-thread buffers. It must run after WaitDrained, since Record appends to them
  // without holding mu.
  void Collect() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& b : buffers) latencies_us.insert(latencies_us.end(), b->begin(), b->end());
  }
  // Ends one loop of calls; true when the loop must stop.
  bool Finish() {
    if (!stopping.load()) return false;
    // fetch_sub returns the count before the subtraction, so 1 means this was the last loop. With
    // 16 loops the first 15 just leave and the 16th wakes the waiter.
    if (in_flight.fetch_sub(1) == 1) {
      // Taking the lock keeps the notification from falling between the waiter's check of
      // in_flight and its going to sleep, where it would be lost.
      std::lock_guard<std::mutex> lock(mu);
      drained.notify_all();
    }
    return true;
  }
  void WaitDrained() {
    std::unique_lock<std::mutex> lock(mu);
    drained.wait(lock, [&] { return in_flight.load() == 0; });
  }

  // Held by pointer so that a buffer stays in place when another thread's registration makes the
  // outer vector grow.
  std::vector<std::unique_ptr<std::vector<int64_t>>> buffers;
};

struct Result {
  double qps = 0;
  double p50_us = 0;
  double p99_us = 0;
  double server_cpu_us = 0;  // per call
  double client_cpu_us = 0;  // per call
};

// Starts the loops, lets them warm up, records for FLAGS_seconds, then stops and drains them
// before it reads any sample. A call counts when it completes inside the window, even if it began
// before it.
Result Measure(Recorder& rec, const std::function<void()>& start_loops) {
  start_loops();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  const double server_cpu0 = ProcessCpuSeconds(g_server_pid);
  const double client_cpu0 = ProcessCpuSeconds(0);
  rec.recording = true;
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(FLAGS_seconds));
  rec.recording = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  // Both CPU readings are taken before the loops are told to stop, so the drain is not charged to
  // the measured calls.
  const double server_cpu = ProcessCpuSeconds(g_server_pid) - server_cpu0;
  const double client_cpu = ProcessCpuSeconds(0) - client_cpu0;
  rec.stopping = true;
  rec.WaitDrained();
  rec.Collect();
  Result r;
  auto& v = rec.latencies_us;
  // With no call completed in the window, the zeros of Result stand and the divisions below are
  // avoided.
  if (v.empty()) return r;
  std::sort(v.begin(), v.end());
  r.qps = v.size() / elapsed;
  r.p50_us = v[v.size() / 2];
  // With 200 samples p50 is the sorted entry at index 100 and p99 the one at index 198.
  r.p99_us = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  // CPU is spread over the recorded calls: 3 CPU seconds over 300,000 calls are 10 us per call.
  r.server_cpu_us = server_cpu * 1e6 / v.size();
  r.client_cpu_us = client_cpu * 1e6 / v.size();
  return r;
}

// Runs `call` in a loop on each of `callers` threads, timing every call.
Result MeasureSyncCallers(int callers, const std::function<void()>& call) {
  Recorder rec;
  rec.in_flight = callers;
  std::vector<std::thread> threads;
  Result result = Measure(rec, [&] {
    for (int i = 0; i < callers; ++i) {
      threads.emplace_back([&] {
        // The test comes after the call, so each thread makes at least one call and calls Finish
        // once per call.
        do {
          const auto start = Clock::now();
          call();
          rec.Record(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
        } while (!rec.Finish());
      });
    }
  });
  // The threads use rec and call by reference, so they must end before this function returns.
  for (auto& t : threads) t.join();
  return result;
}

// ---- the project's RPC layer ----

class OrvoEchoService : public orvo_rpc_bench::EchoService {
 public:
  void Echo(google::protobuf::RpcController*, const EchoMessage* request, EchoMessage* response,
            google::protobuf::Closure* done) override {
    rpc::ClosureGuard guard(done);
    response->set_payload(request->payload());
  }
};

// One slot of asynchronous concurrency: Issue sends a call and OnDone, run on its completion,
// records it and issues the next. The request, response and controller are reused, which works
// because a loop has a single call in flight.
struct OrvoLoop {
  rpc::Channel* channel;
  Recorder* rec;
  EchoMessage request;
  EchoMessage response;
  rpc::Controller cntl;
  Clock::time_point start;

  void Issue() {
    // The controller and response still hold the previous call's outcome and must be cleared
    // before they are reused.
    cntl.Reset();
    response.Clear();
    start = Clock::now();
    orvo_rpc_bench::EchoService_Stub stub(channel);
    stub.Echo(&cntl, &request, &response, rpc::NewCallback(&OrvoLoop::OnDone, this));
  }
  void OnDone() {
    if (cntl.Failed()) std::fprintf(stderr, "call failed: %s\n", cntl.ErrorText().c_str());
    rec->Record(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    // Once Finish returns true, RunOrvo may be on its way to destroying the loops, so no member is
    // touched after it.
    if (rec->Finish()) return;
    Issue();
  }
};

Result RunOrvo(const std::string& address, int size, int concurrency) {
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = 10000;
  // A failed Init returns an all-zero Result, which prints as a row of zeros rather than ending
  // the benchmark.
  if (channel.Init(address.c_str(), &options) != 0) return {};
  Recorder rec;
  std::vector<std::unique_ptr<OrvoLoop>> loops;
  for (int i = 0; i < concurrency; ++i) {
    auto loop = std::make_unique<OrvoLoop>();
    loop->channel = &channel;
    loop->rec = &rec;
    loop->request.set_payload(std::string(size, 'x'));
    loops.push_back(std::move(loop));
  }
  // Set before Measure issues the first calls, since the loops count themselves down from it.
  rec.in_flight = concurrency;
  return Measure(rec, [&] {
    for (auto& loop : loops) loop->Issue();
  });
}

Result RunOrvoSync(const std::string& address, int size, int callers) {
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = 10000;
  if (channel.Init(address.c_str(), &options) != 0) return {};
  EchoMessage request;
  request.set_payload(std::string(size, 'x'));
  return MeasureSyncCallers(callers, [&] {
    rpc::Controller cntl;
    EchoMessage response;
    // A null closure makes the call synchronous: it returns when the response or an error is
    // there. All callers share the one channel and the request, which they only read.
    orvo_rpc_bench::EchoService_Stub(&channel).Echo(&cntl, &request, &response, nullptr);
    if (cntl.Failed()) std::fprintf(stderr, "call failed: %s\n", cntl.ErrorText().c_str());
  });
}

// ---- gRPC: asynchronous server and client on completion queues ----

class GrpcServer {
 public:
  GrpcServer(int threads) {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose a free port, which BuildAndStart writes to port_.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    // Queues have to be added to the builder before the server is built. Each gets one thread of
    // its own below.
    for (int i = 0; i < threads; ++i) cqs_.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    for (auto& cq : cqs_) {
      // Each queue begins with 64 calls waiting to be matched with requests, so 8 threads start
      // with 512.
      for (int i = 0; i < 64; ++i) new CallData(&service_, cq.get());
      threads_.emplace_back([cq = cq.get()] {
        void* tag;
        bool ok;
        while (cq->Next(&tag, &ok)) static_cast<CallData*>(tag)->Proceed(ok);
      });
    }
  }
  // gRPC wants the server shut down before its queues. Next returns false once a queue is shut
  // down and drained, which ends the threads that are joined last.
  ~GrpcServer() {
    server_->Shutdown();
    for (auto& cq : cqs_) cq->Shutdown();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }

 private:
  // Serves one RPC and is its own tag on the queue. It comes back twice: first with a request that
  // arrived, when it sends the reply, then with the reply finished, when it puts a fresh CallData
  // in its place and deletes itself.
  struct CallData {
    CallData(orvo_rpc_bench::GrpcEchoService::AsyncService* service, grpc::ServerCompletionQueue* cq)
        : service(service), cq(cq), responder(&ctx) {
      service->RequestEcho(&ctx, &request, &responder, cq, cq, this);
    }
    void Proceed(bool ok) {
      if (!ok || answered) {
        if (ok && answered) new CallData(service, cq);
        delete this;
        return;
      }
      reply.set_payload(request.payload());
      answered = true;
      // The object has to outlive this call, because gRPC uses the responder and context until the
      // tag comes back.
      responder.Finish(reply, grpc::Status::OK, this);
    }
    orvo_rpc_bench::GrpcEchoService::AsyncService* service;
    grpc::ServerCompletionQueue* cq;
    grpc::ServerContext ctx;
    EchoMessage request;
    EchoMessage reply;
    grpc::ServerAsyncResponseWriter<EchoMessage> responder;
    bool answered = false;
  };

  orvo_rpc_bench::GrpcEchoService::AsyncService service_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> cqs_;
  // Declared after the queues and the service, so it is destroyed before them.
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::thread> threads_;
  int port_ = 0;
};

// State of one gRPC call, allocated anew each time because a ClientContext cannot serve a second
// call. The thread that takes it off the queue owns it and deletes it.
struct GrpcCall {
  grpc::ClientContext ctx;
  EchoMessage response;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<EchoMessage>> reader;
  Clock::time_point start;
};

Result RunGrpc(int port, int size, int concurrency, int threads) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials());
  auto stub = orvo_rpc_bench::GrpcEchoService::NewStub(channel);
  EchoMessage request;
  request.set_payload(std::string(size, 'x'));
  Recorder rec;
  // No more queues than calls, so no polling thread is left without work: with 8 threads, 1 call
  // gets 1 queue, while 16 calls get 8 queues of 2 each.
  const int ncq = std::min(threads, concurrency);
  std::vector<std::unique_ptr<grpc::CompletionQueue>> cqs;
  for (int i = 0; i < ncq; ++i) cqs.push_back(std::make_unique<grpc::CompletionQueue>());
  auto issue = [&](grpc::CompletionQueue* cq) {
    auto* call = new GrpcCall();
    call->start = Clock::now();
    call->reader = stub->PrepareAsyncEcho(&call->ctx, request, cq);
    call->reader->StartCall();
    // The call's address is the tag, so a poller may delete the call as soon as it completes;
    // nothing here touches it after this line.
    call->reader->Finish(&call->response, &call->status, call);
  };
  std::vector<std::thread> pollers;
  rec.in_flight = concurrency;
  Result result = Measure(rec, [&] {
    for (int i = 0; i < concurrency; ++i) issue(cqs[i % ncq].get());
    // The pollers start after the first calls are issued; completions that come earlier wait in
    // their queues.
    for (auto& cq : cqs) {
      pollers.emplace_back([&, cq = cq.get()] {
        void* tag;
        bool ok;
        while (cq->Next(&tag, &ok)) {
          auto* call = static_cast<GrpcCall*>(tag);
          if (!call->status.ok()) std::fprintf(stderr, "grpc call failed: %s\n", call->status.error_message().c_str());
          rec.Record(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - call->start).count());
          delete call;
          // The next call goes to the same queue, which keeps the calls spread as they were at the
          // start.
          if (!rec.Finish()) issue(cq);
        }
      });
    }
  });
  // Measure has drained the loops by now, so no call is issued on a queue that is shut down. The
  // pollers then see Next return false, and are joined before the queues and rec go away.
  for (auto& cq : cqs) cq->Shutdown();
  for (auto& t : pollers) t.join();
  return result;
}

// The gRPC counterpart of RunOrvoSync: one channel and stub shared by all callers, with a new
// context and response for each call.
Result RunGrpcSync(int port, int size, int callers) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                     grpc::InsecureChannelCredentials());
  auto stub = orvo_rpc_bench::GrpcEchoService::NewStub(channel);
  EchoMessage request;
  request.set_payload(std::string(size, 'x'));
  return MeasureSyncCallers(callers, [&] {
    grpc::ClientContext ctx;
    EchoMessage response;
    const grpc::Status status = stub->Echo(&ctx, request, &response);
    if (!status.ok()) std::fprintf(stderr, "grpc call failed: %s\n", status.error_message().c_str());
  });
}

// The child process: both servers, until the parent closes `pipe_fd`.
int ServeInChild(int pipe_fd) {
  rpc::FLAGS_bthread_concurrency = FLAGS_threads;
  OrvoEchoService orvo_service;
  rpc::Server orvo_server;
  orvo_server.AddService(&orvo_service, rpc::SERVER_DOESNT_OWN_SERVICE);
  rpc::ServerOptions options;
  if (orvo_server.Start("127.0.0.1:0", &options) != 0) return 1;
  GrpcServer grpc_server(FLAGS_threads);
  // The order is what main relies on: ports[0] is the RPC layer's, ports[1] gRPC's.
  const int ports[2] = {orvo_server.listen_address().port, grpc_server.port()};
  if (write(pipe_fd, ports, sizeof(ports)) != sizeof(ports)) return 1;
  char byte;
  // Blocks until the parent's end is closed, by main or by the parent's exit, when read returns 0.
  while (read(pipe_fd, &byte, 1) > 0) {
  }
  _exit(0);  // the servers' threads are not joined
}

// Prints one row, with o for the RPC layer and g for gRPC. The last two columns are o over g:
// 300,000 against 150,000 calls/s prints 2.00. Above 1 favours the RPC layer in calls/s, below 1
// in p99. Without a gRPC result they print 0.
void PrintRow(const char* mode, int size, int conc, const Result& o, const Result& g) {
  std::printf("%5s %6d %5d | %10.0f %7.0f %7.0f %7.1f %7.1f | %10.0f %7.0f %7.0f %7.1f %7.1f | %6.2f %6.2f\n",
              mode, size, conc, o.qps, o.p50_us, o.p99_us, o.server_cpu_us, o.client_cpu_us, g.qps,
              g.p50_us, g.p99_us, g.server_cpu_us, g.client_cpu_us, g.qps > 0 ? o.qps / g.qps : 0,
              g.p99_us > 0 ? o.p99_us / g.p99_us : 0);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  // The servers go to a child forked before any thread exists.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 1;
  g_server_pid = fork();
  if (g_server_pid < 0) return 1;
  if (g_server_pid == 0) {
    // A copy of the parent's end kept open here would stop the child from ever seeing it close.
    close(fds[0]);
    return ServeInChild(fds[1]);
  }
  // With the child's end closed here, a child that dies before sending its ports makes the read
  // below return short instead of blocking.
  close(fds[1]);
  int ports[2];
  if (read(fds[0], ports, sizeof(ports)) != sizeof(ports)) return 1;
  // The client side gets the same number of workers as the server, set in this process because the
  // child's setting does not reach it.
  rpc::FLAGS_bthread_concurrency = FLAGS_threads;
  const std::string orvo_address = "127.0.0.1:" + std::to_string(ports[0]);

  std::printf("echo over loopback, %d threads per side, %.1f s per point; cpu = CPU us per call "
              "of the server process / of the client process\n",
              FLAGS_threads, FLAGS_seconds);
  std::printf("%5s %6s %5s | %10s %7s %7s %7s %7s | %10s %7s %7s %7s %7s | %6s %6s\n", "mode",
              "bytes", "conc", "orvo call/s", "p50 us", "p99 us", "srv cpu", "cli cpu", "grpc call/s",
              "p50 us", "p99 us", "srv cpu", "cli cpu", "xcalls", "xp99");
  for (int size : ParseIntList(FLAGS_sizes)) {
    for (int conc : ParseIntList(FLAGS_concurrency)) {
      const Result o = RunOrvo(orvo_address, size, conc);
      const Result g = FLAGS_grpc ? RunGrpc(ports[1], size, conc, FLAGS_threads) : Result();
      PrintRow("async", size, conc, o, g);
    }
    for (int callers : ParseIntList(FLAGS_sync_callers)) {
      const Result o = RunOrvoSync(orvo_address, size, callers);
      const Result g = FLAGS_grpc ? RunGrpcSync(ports[1], size, callers) : Result();
      PrintRow("sync", size, callers, o, g);
    }
  }
  // Closing the socket is what tells the child to exit, so it has to come before the wait, which
  // would otherwise not return.
  close(fds[0]);
  waitpid(g_server_pid, nullptr, 0);
  return 0;
}
