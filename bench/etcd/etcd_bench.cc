// Put, Get and Txn through the coordination client and through a bare
// asynchronous gRPC stub of etcd's KV service, against one local etcd started
// for the run, with 1 and 64 operations in flight. Prints throughput, p50 and
// p99 latency and the client-to-stub throughput ratio.
//
// Usage: etcd_bench [operations per measurement at 64 in flight, default 20000]
#include <grpcpp/create_channel.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "common/logger.h"
#include "etcd_server.h"
#include "etcdserverpb/rpc.grpc.pb.h"
#include "load_driver.h"

namespace coord = dovex::orvo::common::coordinator;
using dovex::orvo::bench::Drive;
using dovex::orvo::bench::Figures;

namespace {

// Both sides of the comparison are reduced to one shape, a function that takes an index and a done
// callback, so that Drive can load either in the same way. BareStub starts its calls on a
// completion queue and one thread of its own finishes them; the client's operations hang their
// done callback on a future. Compare runs the two in turn and Print sets them side by side. The
// work is equal only while both use the keys made here, which repeat after 1000 indexes, and the
// same 256-byte value; main writes all of those keys before it measures.
std::string Key(int i) { return "/bench/key" + std::to_string(i % 1000); }
const std::string kValue(256, 'v');

// ---- The bare stub: one completion queue and thread, calls started from
// the completion thread as the client's are.
class BareStub {
 public:
  explicit BareStub(const std::string& endpoint)
      : stub_(etcdserverpb::KV::NewStub(grpc::CreateChannel(endpoint, grpc::InsecureChannelCredentials()))),
        thread_([this] { Loop(); }) {}
  // Shutdown has to come before the join: Next returns false only once the queue is shut down and
  // drained, and until then Loop does not end. No call may be started on the stub after this
  // point.
  ~BareStub() {
    cq_.Shutdown();
    thread_.join();
  }

  // The call object is its own tag on the queue and belongs to Loop from Finish onwards. Loop may
  // have deleted it before Finish returns here, so nothing may touch it after that line. The
  // request can be a local because it is serialized while the call is started.
  void Put(const std::string& key, std::function<void()> done) {
    auto* call = new Call<etcdserverpb::PutResponse>(std::move(done));
    etcdserverpb::PutRequest req;
    req.set_key(key);
    req.set_value(kValue);
    call->reader = stub_->AsyncPut(&call->context, req, &cq_);
    call->reader->Finish(&call->response, &call->status, call);
  }
  void Get(const std::string& key, std::function<void()> done) {
    auto* call = new Call<etcdserverpb::RangeResponse>(std::move(done));
    etcdserverpb::RangeRequest req;
    req.set_key(key);
    call->reader = stub_->AsyncRange(&call->context, req, &cq_);
    call->reader->Finish(&call->response, &call->status, call);
  }
  // The compare asks for a version above 0, which in etcd means that the key exists, and then
  // reads the key. There is no failure branch: for a missing key the call would still end with an
  // OK status but without the read, so the keys have to be written beforehand.
  void Txn(const std::string& key, std::function<void()> done) {
    auto* call = new Call<etcdserverpb::TxnResponse>(std::move(done));
    etcdserverpb::TxnRequest req;
    auto* cmp = req.add_compare();
    cmp->set_key(key);
    cmp->set_target(etcdserverpb::Compare::VERSION);
    cmp->set_result(etcdserverpb::Compare::GREATER);
    cmp->set_version(0);
    req.add_success()->mutable_request_range()->set_key(key);
    call->reader = stub_->AsyncTxn(&call->context, req, &cq_);
    call->reader->Finish(&call->response, &call->status, call);
  }

 private:
  // Hides the response type, so that one loop can finish Put, Get and Txn calls alike; the virtual
  // destructor lets it delete them through this type.
  struct Base {
    virtual ~Base() = default;
    virtual void Done() = 0;
  };
  template <typename Response>
  struct Call : Base {
    explicit Call(std::function<void()> d) : done(std::move(d)) {
      // Set before the call starts, since a context's deadline is read at that point. A call
      // without an answer ends after 15 seconds with an error status instead of holding up the
      // run.
      context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(15));
    }
    // A failed call is reported but still runs done, so whoever waits for the operation is not
    // left hanging.
    void Done() override {
      if (!status.ok()) std::fprintf(stderr, "bare call failed: %s\n", status.error_message().c_str());
      done();
    }
    grpc::ClientContext context;
    std::unique_ptr<grpc::ClientAsyncResponseReader<Response>> reader;
    Response response;
    grpc::Status status;
    std::function<void()> done;
  };

  // Ends when the queue is shut down and empty. The ok flag is not needed, as a unary call's
  // Finish reports its failure through the status. The delete follows Done because the callback,
  // the status and the response live inside the call.
  void Loop() {
    void* tag = nullptr;
    bool ok = false;
    while (cq_.Next(&tag, &ok)) {
      auto* call = static_cast<Base*>(tag);
      call->Done();
      delete call;
    }
  }

  std::unique_ptr<etcdserverpb::KV::Stub> stub_;
  grpc::CompletionQueue cq_;
  // Declared last so that it is constructed last: Loop uses the queue as soon as the thread runs.
  std::thread thread_;
};

// Measures the client and the stub in alternating rounds, so that the load of
// the machine weighs on both alike; keeps each side's median round.
std::pair<Figures, Figures> Compare(int total, int in_flight,
                                    const std::function<void(int, std::function<void()>)>& client,
                                    const std::function<void(int, std::function<void()>)>& bare) {
  constexpr int kRounds = 3;
  std::vector<Figures> c, b;
  for (int round = 0; round < kRounds; ++round) {
    c.push_back(Drive(total, in_flight, client));
    b.push_back(Drive(total, in_flight, bare));
  }
  // Sorts by throughput and takes the middle round whole, so the latencies printed are those of
  // that round and not medians of their own. Rounds of 1100, 900 and 1000 operations a second give
  // index 3 / 2 = 1, the one with 1000.
  auto median = [](std::vector<Figures> v) {
    std::sort(v.begin(), v.end(), [](const Figures& x, const Figures& y) { return x.ops_per_sec < y.ops_per_sec; });
    return v[v.size() / 2];
  };
  return {median(c), median(b)};
}

void Print(const char* op, int in_flight, const Figures& client, const Figures& bare) {
  std::printf("%-4s %9d %14.0f %10.0f %10.0f %14.0f %10.0f %10.0f %8.2f\n", op, in_flight, client.ops_per_sec,
              client.p50_us, client.p99_us, bare.ops_per_sec, bare.p50_us, bare.p99_us,
              bare.ops_per_sec > 0 ? client.ops_per_sec / bare.ops_per_sec : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  // Text that is not a number reads as 0 and is raised to 100. One call in flight gets a tenth of
  // the operations, with the same floor: 20000 gives 2000, while 500 gives 100 and not 50.
  const int ops64 = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  const int ops1 = std::max(100, ops64 / 10);

  // The figures are about the calls, not about writing a log line for each.
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::warning);
  // Declared before the client and the stub, so it is destroyed after them.
  dovex::orvo::testing::EtcdServer etcd;
  if (!etcd.Start()) {
    std::fprintf(stderr, "etcd did not start\n");
    return 1;
  }
  auto client = coord::Builder("etcd", etcd.endpoint()).NewClient();
  if (!client) {
    std::fprintf(stderr, "client set-up failed\n");
    return 1;
  }
  BareStub bare(etcd.endpoint());
  coord::KV* kv = client->kv();
  for (int i = 0; i < 1000; ++i) kv->Put(Key(i), kValue).Get();  // every key exists

  auto check = [](const coord::Error& e) {
    if (e.HasError()) std::fprintf(stderr, "client call failed: %s\n", e.Message());
  };
  // The callback keeps its own copy of done because this function returns before the answer
  // arrives; what it takes by reference lives in main until the end.
  auto client_put = [&](int i, std::function<void()> done) {
    kv->Put(Key(i), kValue).Then([&, done](coord::future::Future<coord::PutResult> f) {
      check(f.Get().error);
      done();
    });
  };
  auto client_get = [&](int i, std::function<void()> done) {
    kv->Get(Key(i)).Then([&, done](coord::future::Future<coord::RangeResult> f) {
      check(f.Get().error);
      done();
    });
  };
  // The same compare and the same read as in BareStub::Txn; a change to one needs the same change
  // to the other, or the ratio compares different work.
  auto client_txn = [&](int i, std::function<void()> done) {
    auto txn = client->BeginTxn();
    txn->If({coord::Cmp::Compare(coord::Cmp::Version(Key(i)), ">", int64_t{0})}).Then({coord::Op::OpGet(Key(i))});
    txn->Commit().Then([&, done](coord::future::Future<coord::TxnResult> f) {
      check(f.Get().error);
      done();
    });
  };
  auto bare_put = [&](int i, std::function<void()> done) { bare.Put(Key(i), std::move(done)); };
  auto bare_get = [&](int i, std::function<void()> done) { bare.Get(Key(i), std::move(done)); };
  auto bare_txn = [&](int i, std::function<void()> done) { bare.Txn(Key(i), std::move(done)); };

  // Warm both paths up.
  Drive(500, 16, client_get);
  Drive(500, 16, bare_get);

  std::printf("etcd %s, value %zu bytes, %d ops at 64 in flight, %d at 1\n", etcd.endpoint().c_str(),
              kValue.size(), ops64, ops1);
  std::printf("(a client Put includes its read-back Get; each figure is the median of 3 rounds,\n"
              " client and stub alternating)\n");
  std::printf("%-4s %9s %14s %10s %10s %14s %10s %10s %8s\n", "op", "in_flight", "client_ops/s", "p50_us",
              "p99_us", "stub_ops/s", "p50_us", "p99_us", "ratio");
  // Stays 0 if the stub's throughput at 64 in flight comes out as 0, which avoids a division by
  // zero.
  double get64_ratio = 0;
  for (int in_flight : {1, 64}) {
    const int total = in_flight == 1 ? ops1 : ops64;
    auto put = Compare(total, in_flight, client_put, bare_put);
    Print("Put", in_flight, put.first, put.second);
    auto get = Compare(total, in_flight, client_get, bare_get);
    Print("Get", in_flight, get.first, get.second);
    if (in_flight == 64 && get.second.ops_per_sec > 0) {
      get64_ratio = get.first.ops_per_sec / get.second.ops_per_sec;
    }
    auto txn = Compare(total, in_flight, client_txn, bare_txn);
    Print("Txn", in_flight, txn.first, txn.second);
  }
  std::printf("Get at 64 in flight: client reaches %.0f%% of the bare stub (target: at least 90%%)\n",
              get64_ratio * 100);
  return 0;
}
