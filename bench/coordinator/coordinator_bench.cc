// Put and Get through the coordination client with 64 operations in flight:
// the "etcd" backend against one local etcd started for the run (the
// baseline) beside the "orvo" backend against the fake key-value cluster of
// the tests, served in this process by the project's RPC layer. Prints
// throughput, p50 and p99 latency and the orvo-to-etcd throughput ratio.
//
// Usage: coordinator_bench [operations per measurement, default 20000]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "common/coordinator/client.h"
#include "common/logger.h"
#include "etcd_server.h"
#include "fake_kv_cluster.h"
#include "load_driver.h"

namespace coord = dovex::orvo::common::coordinator;
namespace bench = dovex::orvo::bench;

namespace {

constexpr int kInFlight = 64;
constexpr int kRounds = 3;
const std::string kValue(256, 'v');

std::string Key(int i) { return "/bench/key" + std::to_string(i % 1000); }

void Check(const coord::Error& e) {
  if (e.HasError()) std::fprintf(stderr, "call failed: %s\n", e.Message());
}

bench::Operation PutWith(coord::KV* kv) {
  return [kv](int i, std::function<void()> done) {
    kv->Put(Key(i), kValue).Then([done](coord::future::Future<coord::PutResult> f) {
      Check(f.Get().error);
      done();
    });
  };
}

bench::Operation GetWith(coord::KV* kv) {
  return [kv](int i, std::function<void()> done) {
    kv->Get(Key(i)).Then([done](coord::future::Future<coord::RangeResult> f) {
      Check(f.Get().error);
      done();
    });
  };
}

void Print(const char* op, const bench::Figures& etcd, const bench::Figures& orvo) {
  std::printf("%-4s %9d %12.0f %9.0f %9.0f %12.0f %9.0f %9.0f %8.2f\n", op, kInFlight, etcd.ops_per_sec, etcd.p50_us,
              etcd.p99_us, orvo.ops_per_sec, orvo.p50_us, orvo.p99_us,
              etcd.ops_per_sec > 0 ? orvo.ops_per_sec / etcd.ops_per_sec : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  const int total = argc > 1 ? std::max(100, std::atoi(argv[1])) : 20000;
  // The figures are about the calls, not about writing a log line for each.
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::warning);

  dovex::orvo::testing::EtcdServer etcd;
  if (!etcd.Start()) {
    std::fprintf(stderr, "etcd did not start\n");
    return 1;
  }
  dovex::orvo::testing::FakeKvCluster cluster;
  if (!cluster.ok()) {
    std::fprintf(stderr, "the fake key-value cluster did not start\n");
    return 1;
  }
  auto etcd_client = coord::Builder("etcd", etcd.endpoint()).NewClient();
  auto orvo_client = coord::Builder("orvo", cluster.endpoints()).NewClient();
  if (!etcd_client || !orvo_client) {
    std::fprintf(stderr, "client set-up failed\n");
    return 1;
  }
  for (coord::KV* kv : {etcd_client->kv(), orvo_client->kv()}) {
    for (int i = 0; i < 1000; ++i) Check(kv->Put(Key(i), kValue).Get().error);  // every key exists
    bench::Drive(500, 16, GetWith(kv));                                          // warm up
  }

  std::printf("etcd %s, fake key-value cluster in this process, value %zu bytes, %d ops per figure\n",
              etcd.endpoint().c_str(), kValue.size(), total);
  std::printf("(each figure is the median of %d rounds; an etcd client Put includes its read-back Get)\n", kRounds);
  std::printf("%-4s %9s %12s %9s %9s %12s %9s %9s %8s\n", "op", "in_flight", "etcd_ops/s", "p50_us", "p99_us",
              "orvo_ops/s", "p50_us", "p99_us", "ratio");
  for (const char* op : {"Put", "Get"}) {
    const bool put = op[0] == 'P';
    auto measure = [&](coord::KV* kv) {
      return bench::MedianOf(kRounds, [&] { return bench::Drive(total, kInFlight, put ? PutWith(kv) : GetWith(kv)); });
    };
    const bench::Figures etcd_figures = measure(etcd_client->kv());
    const bench::Figures orvo_figures = measure(orvo_client->kv());
    Print(op, etcd_figures, orvo_figures);
  }
  return 0;
}
