// Chunk ids and maps as storage clients fetch them: a master on a local etcd,
// with a root of 12 booted vdisks on 4 hosts, serves one pool of 4,096 PGs
// and one of 65,536 PGs, both created through its console; 64 clients call
// it as fast as they can.
// Printed per phase: ids/s, calls/s, p50 and p99 latency, beside an empty
// call of the same path (DealQuarnelAgentRequest, answered on the RPC worker
// with nothing read) by the same clients. The clients keep the map of each
// answer as its bytes (lean_answers.proto), so that what is measured is the
// master, not the clients decoding maps. Every id received is checked against
// every other: one repeat fails the run. Needs root (the master gets a
// private /var/run).
//
//   chunk_id_bench [--clients=64] [--seconds=3]

#include <gflags/gflags.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "booted_cluster.h"
#include "etcd_server.h"
#include "lean_answers.pb.h"
#include "map_client.h"
#include "master_process.h"
#include "quarnel.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"

DEFINE_int32(clients, 64, "client threads");
DEFINE_int32(seconds, 3, "length of each phase");

namespace {

using dovex::orvo::testing::EtcdServer;
using dovex::orvo::testing::MapClient;
using dovex::orvo::testing::MasterProcess;
using dovex::orvo::testing::BuildBootedCluster;
using Clock = std::chrono::steady_clock;
namespace rpc = dovex::orvo::rpc;

struct Figures {
  double calls_per_sec = 0;
  double ids_per_sec = 0;
  double p50_us = 0;
  double p99_us = 0;
  uint64_t failures = 0;
};

// Runs `call` on every client thread for the phase's length; `call` returns
// the ids it got (0 for a call that carries none) or -1 for a failure.
Figures Run(const std::function<int64_t(int client)>& call) {
  std::vector<std::vector<double>> latencies(FLAGS_clients);
  std::vector<uint64_t> ids(FLAGS_clients, 0);
  std::atomic<uint64_t> failures{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < FLAGS_clients; ++c) {
    threads.emplace_back([&, c] {
      while (!stop) {
        const auto begun = Clock::now();
        const int64_t got = call(c);
        if (got < 0) {
          ++failures;
          continue;
        }
        latencies[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - begun).count());
        ids[c] += static_cast<uint64_t>(got);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(FLAGS_seconds));
  stop = true;
  for (auto& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  uint64_t total_ids = 0;
  for (int c = 0; c < FLAGS_clients; ++c) {
    all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    total_ids += ids[c];
  }
  Figures f;
  f.failures = failures;
  if (all.empty()) return f;
  std::sort(all.begin(), all.end());
  f.calls_per_sec = all.size() / elapsed;
  f.ids_per_sec = total_ids / elapsed;
  f.p50_us = all[all.size() / 2];
  f.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  return f;
}

// One client's connection and what it received.
struct Client {
  explicit Client(const std::string& address) : map(address, 30000) {
    rpc::ChannelOptions options;
    options.timeout_ms = 30000;
    options.max_retry = 0;
    // A connection of its own per call in flight: channels of the "single"
    // type share one connection to a server, whose write backlog 64 fetches
    // of a 3.6 MB map would pass.
    options.connection_type = rpc::CONNECTION_TYPE_POOLED;
    channel.Init(address.c_str(), &options);
    stub = std::make_unique<::store::QuarnelService_Stub>(&channel);
  }
  // Calls method `name` of the master service with `response` of any type
  // of the same wire form.
  bool Call(const char* name, const google::protobuf::Message& request,
            google::protobuf::Message* response) {
    rpc::Controller cntl;
    channel.CallMethod(::store::QuarnelService::descriptor()->FindMethodByName(name), &cntl,
                       &request, response, nullptr);
    if (cntl.Failed() && last_error.empty()) last_error = cntl.ErrorText();
    return !cntl.Failed();
  }
  MapClient map;
  rpc::Channel channel;
  std::unique_ptr<::store::QuarnelService_Stub> stub;
  std::vector<uint64_t> ids;
  std::string last_error;  // the first failure's text
};

void Print(const char* what, const Figures& f, bool with_ids) {
  if (with_ids) {
    std::printf("  %-34s %12.0f %10.0f %9.0f %9.0f %8lu\n", what, f.ids_per_sec, f.calls_per_sec,
                f.p50_us, f.p99_us, static_cast<unsigned long>(f.failures));
  } else {
    std::printf("  %-34s %12s %10.0f %9.0f %9.0f %8lu\n", what, "-", f.calls_per_sec, f.p50_us,
                f.p99_us, static_cast<unsigned long>(f.failures));
  }
}

// The disk line of a "status" answer ("12 disks, 12 in, 12 up, ..."), or the
// whole answer when it has none.
std::string DiskLine(const std::string& status) {
  const std::string label = "disk:  ";
  const size_t begin = status.find(label);
  if (begin == std::string::npos) return status;
  const size_t end = status.find('\n', begin);
  return status.substr(begin + label.size(), end == std::string::npos ? end : end - begin - label.size());
}

}  // namespace

int main(int argc, char* argv[]) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  if (!MasterProcess::NamespacesAvailable()) {
    std::fprintf(stderr, "chunk_id_bench: needs root and unshare (a private /var/run)\n");
    return 1;
  }
  EtcdServer etcd;
  EtcdServer::Options etcd_options;
  etcd_options.max_request_bytes = 64 << 20;  // the 65,536-PG map is one record of a few MiB
  if (!etcd.Start(etcd_options)) return 1;

  MasterProcess::Options options;
  options.binary = QUARNEL_BINARY;
  options.etcd_endpoint = etcd.endpoint();
  options.log_severity = "info";  // the per-call debug lines are not what is measured
  // The disks are booted once and send no heartbeats: they stay up.
  options.config_lines = {"qn_default_hb_msec=3600000"};
  MasterProcess master(options);
  // Its log is not flushed per line at info: it serves when it answers.
  if (!master.Start() || !master.WaitUntilServing(std::chrono::seconds(120))) {
    std::fprintf(stderr, "chunk_id_bench: the master did not serve:\n%s\n", master.Output().c_str());
    return 1;
  }
  // Pool 1 of 4,096 PGs, pool 2 of 65,536 (12 vdisks x PGs per vdisk / 3 shards).
  std::string failure;
  if (!BuildBootedCluster(master, 4, 3, &failure)) {
    std::fprintf(stderr, "chunk_id_bench: %s\n", failure.c_str());
    return 1;
  }
  // Every disk added, put in and booted by its storage node: up.
  std::printf("12 vdisks booted; status: %s\n", DiskLine(master.Console({"status"})).c_str());
  for (const auto& [name, per_vdisk] : {std::pair<const char*, const char*>{"ids", "1024"},
                                        std::pair<const char*, const char*>{"big", "16384"}}) {
    master.Console({"config", "set", std::string("--qn_pool_default_pg_cnt_per_vdisk=") + per_vdisk});
    const auto asked = Clock::now();
    const std::string answer = master.Console(
        {"pool", "create", std::string("--name=") + name, "--SLA_type=LevelCapacity"}, 600000);
    std::printf("pool %s created in %.1f s\n", name,
                std::chrono::duration<double>(Clock::now() - asked).count());
    if (answer != "add pool success") {
      std::fprintf(stderr, "chunk_id_bench: pool %s: %s\n", name, answer.c_str());
      return 1;
    }
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (int c = 0; c < FLAGS_clients; ++c) clients.push_back(std::make_unique<Client>(master.address()));

  std::printf("chunk_id_bench: %d clients, %d s per phase, one master on a local etcd\n",
              FLAGS_clients, FLAGS_seconds);
  std::printf("  %-34s %12s %10s %9s %9s %8s\n", "", "ids/s", "calls/s", "p50 us", "p99 us",
              "failed");
  const Figures empty = Run([&](int c) -> int64_t {
    rpc::Controller cntl;
    ::store::QuarnelAgentRequest request;
    ::store::QuarnelAgentResponse response;
    clients[c]->stub->DealQuarnelAgentRequest(&cntl, &request, &response, nullptr);
    return cntl.Failed() ? -1 : 0;
  });
  Print("baseline: empty call", empty, false);

  for (const uint32_t batch : {1u, 16u, 512u}) {
    const Figures f = Run([&, batch](int c) -> int64_t {
      ::store::ChunkAllocRequest request;
      request.set_pool_id(1);
      request.set_chunk_cnt(batch);
      chunk_id_bench::LeanChunkAllocResponse response;
      if (!clients[c]->Call("DealChunkAllocRequest", request, &response) || response.r() != 0 ||
          response.cdmap_rsp().empty()) {
        return -1;
      }
      clients[c]->ids.insert(clients[c]->ids.end(), response.chunk_id().begin(),
                             response.chunk_id().end());
      return response.chunk_id_size();
    });
    const std::string what = "alloc, batches of " + std::to_string(batch) + " (4,096 PGs)";
    Print(what.c_str(), f, true);
  }

  std::vector<uint64_t> all;
  for (const auto& c : clients) all.insert(all.end(), c->ids.begin(), c->ids.end());
  std::sort(all.begin(), all.end());
  const size_t repeats = all.size() - static_cast<size_t>(
                                          std::unique(all.begin(), all.end()) - all.begin());

  auto fetch_map = [&](int c, uint64_t version, int32_t expected) -> int64_t {
    ::store::ChunkDistributionMapRequest request;
    request.set_pool_id(2);
    request.set_pool_cdmap_ver(version);
    chunk_id_bench::LeanChunkDistributionMapResponse response;
    if (!clients[c]->Call("DealChunkDistributionMapRequest", request, &response) ||
        response.r() != expected) {
      return -1;
    }
    return 0;
  };
  // The whole map of the big pool decodes as a map of 65,536 PGs.
  uint64_t big_version = 0;
  {
    ::store::ChunkDistributionMapResponse whole;
    if (!clients[0]->map.GetMap(2, 0, &whole) || whole.cdmap().pgs_set().pgs_size() != 65536) {
      std::fprintf(stderr, "chunk_id_bench: the 65,536-PG map did not come whole\n");
      return 1;
    }
    big_version = whole.req_pool_cdmap_ver();
    std::printf("  (the 65,536-PG map: %zu bytes on the wire)\n", whole.cdmap().ByteSizeLong());
  }
  const Figures same = Run([&](int c) { return fetch_map(c, big_version, 12209); });
  Print("baseline: map fetch, same version", same, false);
  const Figures fetch = Run([&](int c) { return fetch_map(c, 0, 0); });
  Print("map fetch, whole 65,536-PG map", fetch, false);

  for (const auto& c : clients) {
    if (!c->last_error.empty()) {
      std::printf("  a failed call: %s\n", c->last_error.c_str());
      // The master's own lines about its connections say why.
      const std::string out = master.Output();
      size_t pos = 0;
      int shown = 0;
      while (shown < 5 && (pos = out.find("rpc [", pos)) != std::string::npos) {
        const size_t end = out.find('\n', pos);
        std::printf("    master: %s\n", out.substr(pos, end - pos).c_str());
        pos = end;
        ++shown;
      }
      break;
    }
  }
  std::printf("ids received: %zu, repeated: %zu (must be 0); target: >= 1,000,000 ids/s in "
              "batches of 512\n",
              all.size(), repeats);
  clients.clear();
  master.Signal(SIGINT);
  int status = 0;
  master.WaitExit(std::chrono::seconds(30), &status);
  return repeats == 0 ? 0 : 2;
}
