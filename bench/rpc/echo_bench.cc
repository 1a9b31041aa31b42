// Echo benchmark: the project's RPC layer and gRPC C++ side by side on
// loopback, in one process run, with the same message sizes, thread counts
// and numbers of concurrent calls. Prints calls per second and p50 / p99
// latency of each, and the ratios.
//
//   rpc_echo_bench [--seconds=3] [--threads=8] [--sizes=64,4096]
//                  [--concurrency=1,16,256]
#include <gflags/gflags.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "echo_bench.pb.h"
#include "echo_bench_grpc.grpc.pb.h"
#include "rpc/callback.h"
#include "rpc/channel.h"
#include "rpc/closure_guard.h"
#include "rpc/controller.h"
#include "rpc/flags.h"
#include "rpc/server.h"

DEFINE_double(seconds, 3, "Measured seconds per point (after a short warm-up)");
DEFINE_int32(threads, 8, "Worker threads of each system's server (and gRPC's client)");
DEFINE_string(sizes, "64,4096", "Payload sizes in bytes");
DEFINE_string(concurrency, "1,16,256", "Numbers of calls kept in flight");

namespace rpc = dovex::orvo::rpc;
using orvo_rpc_bench::EchoMessage;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  std::stringstream ss(text);
  std::string item;
  while (std::getline(ss, item, ',')) out.push_back(std::stoi(item));
  return out;
}

// Latencies of completed calls, recorded only while `recording` is set.
struct Recorder {
  static inline std::atomic<int> next_id{0};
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
    if (owner != id) {
      owner = id;
      std::lock_guard<std::mutex> lock(mu);
      buffers.push_back(std::make_unique<std::vector<int64_t>>());
      local = buffers.back().get();
      local->reserve(1 << 20);
    }
    local->push_back(us);
  }
  void Collect() {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& b : buffers) latencies_us.insert(latencies_us.end(), b->begin(), b->end());
  }
  // Ends one loop of calls; true when the loop must stop.
  bool Finish() {
    if (!stopping.load()) return false;
    if (in_flight.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(mu);
      drained.notify_all();
    }
    return true;
  }
  void WaitDrained() {
    std::unique_lock<std::mutex> lock(mu);
    drained.wait(lock, [&] { return in_flight.load() == 0; });
  }

  std::vector<std::unique_ptr<std::vector<int64_t>>> buffers;
};

struct Result {
  double qps = 0;
  double p50_us = 0;
  double p99_us = 0;
};

Result Measure(Recorder& rec, const std::function<void()>& start_loops) {
  start_loops();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // warm-up
  rec.recording = true;
  const auto begin = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(FLAGS_seconds));
  rec.recording = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
  rec.stopping = true;
  rec.WaitDrained();
  rec.Collect();
  Result r;
  auto& v = rec.latencies_us;
  if (v.empty()) return r;
  std::sort(v.begin(), v.end());
  r.qps = v.size() / elapsed;
  r.p50_us = v[v.size() / 2];
  r.p99_us = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  return r;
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

struct OrvoLoop {
  rpc::Channel* channel;
  Recorder* rec;
  EchoMessage request;
  EchoMessage response;
  rpc::Controller cntl;
  Clock::time_point start;

  void Issue() {
    cntl.Reset();
    response.Clear();
    start = Clock::now();
    orvo_rpc_bench::EchoService_Stub stub(channel);
    stub.Echo(&cntl, &request, &response, rpc::NewCallback(&OrvoLoop::OnDone, this));
  }
  void OnDone() {
    if (cntl.Failed()) std::fprintf(stderr, "call failed: %s\n", cntl.ErrorText().c_str());
    rec->Record(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
    if (rec->Finish()) return;
    Issue();
  }
};

Result RunOrvo(const std::string& address, int size, int concurrency) {
  rpc::Channel channel;
  rpc::ChannelOptions options;
  options.timeout_ms = 10000;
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
  rec.in_flight = concurrency;
  return Measure(rec, [&] {
    for (auto& loop : loops) loop->Issue();
  });
}

// ---- gRPC: asynchronous server and client on completion queues ----

class GrpcServer {
 public:
  GrpcServer(int threads) {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    for (int i = 0; i < threads; ++i) cqs_.push_back(builder.AddCompletionQueue());
    server_ = builder.BuildAndStart();
    for (auto& cq : cqs_) {
      for (int i = 0; i < 64; ++i) new CallData(&service_, cq.get());
      threads_.emplace_back([cq = cq.get()] {
        void* tag;
        bool ok;
        while (cq->Next(&tag, &ok)) static_cast<CallData*>(tag)->Proceed(ok);
      });
    }
  }
  ~GrpcServer() {
    server_->Shutdown();
    for (auto& cq : cqs_) cq->Shutdown();
    for (auto& t : threads_) t.join();
  }
  int port() const { return port_; }

 private:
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
  std::unique_ptr<grpc::Server> server_;
  std::vector<std::thread> threads_;
  int port_ = 0;
};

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
  const int ncq = std::min(threads, concurrency);
  std::vector<std::unique_ptr<grpc::CompletionQueue>> cqs;
  for (int i = 0; i < ncq; ++i) cqs.push_back(std::make_unique<grpc::CompletionQueue>());
  auto issue = [&](grpc::CompletionQueue* cq) {
    auto* call = new GrpcCall();
    call->start = Clock::now();
    call->reader = stub->PrepareAsyncEcho(&call->ctx, request, cq);
    call->reader->StartCall();
    call->reader->Finish(&call->response, &call->status, call);
  };
  std::vector<std::thread> pollers;
  rec.in_flight = concurrency;
  Result result = Measure(rec, [&] {
    for (int i = 0; i < concurrency; ++i) issue(cqs[i % ncq].get());
    for (auto& cq : cqs) {
      pollers.emplace_back([&, cq = cq.get()] {
        void* tag;
        bool ok;
        while (cq->Next(&tag, &ok)) {
          auto* call = static_cast<GrpcCall*>(tag);
          if (!call->status.ok()) std::fprintf(stderr, "grpc call failed: %s\n", call->status.error_message().c_str());
          rec.Record(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - call->start).count());
          delete call;
          if (!rec.Finish()) issue(cq);
        }
      });
    }
  });
  for (auto& cq : cqs) cq->Shutdown();
  for (auto& t : pollers) t.join();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  rpc::FLAGS_bthread_concurrency = FLAGS_threads;

  OrvoEchoService orvo_service;
  rpc::Server orvo_server;
  orvo_server.AddService(&orvo_service, rpc::SERVER_DOESNT_OWN_SERVICE);
  rpc::ServerOptions options;
  if (orvo_server.Start("127.0.0.1:0", &options) != 0) return 1;
  GrpcServer grpc_server(FLAGS_threads);

  std::printf("echo over loopback, %d threads, %.1f s per point\n", FLAGS_threads, FLAGS_seconds);
  std::printf("%6s %5s | %12s %9s %9s | %12s %9s %9s | %7s %9s\n", "bytes", "conc", "orvo call/s",
              "p50 us", "p99 us", "grpc call/s", "p50 us", "p99 us", "x calls", "p99 ratio");
  for (int size : ParseList(FLAGS_sizes)) {
    for (int conc : ParseList(FLAGS_concurrency)) {
      const Result o = RunOrvo(orvo_server.listen_address().ToString(), size, conc);
      const Result g = RunGrpc(grpc_server.port(), size, conc, FLAGS_threads);
      std::printf("%6d %5d | %12.0f %9.0f %9.0f | %12.0f %9.0f %9.0f | %7.2f %9.2f\n", size, conc,
                  o.qps, o.p50_us, o.p99_us, g.qps, g.p50_us, g.p99_us, g.qps > 0 ? o.qps / g.qps : 0,
                  g.p99_us > 0 ? o.p99_us / g.p99_us : 0);
      std::fflush(stdout);
    }
  }
  return 0;
}
