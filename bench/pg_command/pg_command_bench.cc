// The PG command layer's fan-out when a host fails: 1,008 vdisks (84 hosts
// of 12), each with a fake agent on its own loopback port in this process,
// and 2,000 PGs with a shard on the failed host, each asking for the
// back-fill of its replacement shard at the same moment, as the recovery
// machines' actions do after a host's vdisks die. The bench prints
//   - the commands sent per second, from the requests to the last agent
//     receiving its command;
//   - the p50 and p99 time from the requests to a command's arrival;
//   - the PG command thread's CPU time over that span, as a share of it;
// and, as the baseline, the same 2,000 requests sent by a bare client
// straight through one RPC channel per agent (same connection type and
// time-out). Target: every command of the failure sent within 1 s.
//
//   pg_command_bench [--pgs=2000] [--hosts=84] [--info_log=1]
//
// The process logs at warning level. With --info_log=1 the commands run with
// the log at info, written to files as the sample log settings write them,
// until every command has reported done, and the bench prints the lines and
// bytes written, per command and by the call sites that wrote the most (the
// figures of that run are then slower).
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "fake_agents.h"
#include "info_log_meter.h"
#include "pg_world.h"
#include "pumped_update_runner.h"
#include "quarnel_agent.pb.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/command/pg_command.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"

namespace dovex::orvo::testing {
namespace {

using Clock = std::chrono::steady_clock;
using store::qn::PGInfo;
using store::qn::SafePGInfo;

constexpr int kDisksPerHost = 12;

int Flag(int argc, char** argv, const char* name, int fallback) {
  const std::string prefix = std::string("--") + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], prefix.c_str(), prefix.size()) == 0) {
      return std::atoi(argv[i] + prefix.size());
    }
  }
  return fallback;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The arrival delays of a run, sorted.
struct Spread {
  std::vector<double> ms;
  double at(double q) const {
    if (ms.empty()) return 0;
    return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))];
  }
};

Spread Arrivals(const std::vector<AgentRequest>& requests, Clock::time_point start) {
  Spread spread;
  for (const AgentRequest& r : requests) spread.ms.push_back(Ms(r.received - start));
  std::sort(spread.ms.begin(), spread.ms.end());
  return spread;
}

void Print(const char* what, size_t n, const Spread& spread) {
  const double last = spread.ms.empty() ? 0 : spread.ms.back();
  std::printf("%-34s %6zu commands, all sent in %8.1f ms: %9.0f commands/s, p50 %7.1f ms, p99 %7.1f ms\n",
              what, n, last, last > 0 ? double(n) * 1000.0 / last : 0.0, spread.at(0.5),
              spread.at(0.99));
}

}  // namespace

int Run(int argc, char** argv) {
  const int pgs = Flag(argc, argv, "pgs", 2000);
  const int hosts = Flag(argc, argv, "hosts", 84);
  std::unique_ptr<bench::InfoLogMeter> info_log;
  if (Flag(argc, argv, "info_log", 0) != 0) info_log = std::make_unique<bench::InfoLogMeter>();
  SetOption("qn_pgfsm_timer_interval_msecs", "600000");  // no traversal during the run

  PumpedUpdateRunner update;
  PGWorld world(&update);
  world.AddRoot(hosts, kDisksPerHost);
  FakeAgents agents;
  for (uint32_t vdisk : world.vdisks) {
    const std::string addr = agents.Add(vdisk);
    if (addr.empty()) {
      std::fprintf(stderr, "agent of vdisk %u did not start\n", vdisk);
      return 1;
    }
    std::unique_lock<std::shared_mutex> lock(world.topo().rwlock());
    world.topo().GetBucketByDiskIdNotSafe(vdisk)->qna_addr = addr;
  }
  std::printf("%zu vdisks on %d hosts, one fake agent each; %d PGs lose a shard on host 0\n",
              world.vdisks.size(), hosts, pgs);

  // PG i: its lost shard on a vdisk of host 0, two live shards on other
  // hosts (sealed), its replacement on a fourth host, waiting to be filled.
  const auto vdisk = [&](int host, int disk) { return uint32_t(host * kDisksPerHost + disk + 1); };
  std::vector<SafePGInfo> copies;
  copies.reserve(size_t(pgs));
  for (int i = 0; i < pgs; ++i) {
    const int a = 1 + (i % (hosts - 1));
    const int b = 1 + ((i + 7) % (hosts - 1));
    const int c = 1 + ((i + 19) % (hosts - 1));
    PGInfo* pg = world.AddPG(1, uint32_t(i), {vdisk(0, i % kDisksPerHost),
                                               vdisk(a, i % kDisksPerHost),
                                               vdisk(b, (i + 1) % kDisksPerHost)});
    auto it = pg->init_set.begin();
    for (; it != pg->init_set.end(); ++it) {
      it->second->shard_fsm = it->first == vdisk(0, i % kDisksPerHost) ? store::qn::ISS_DOWN
                                                                       : store::qn::ISS_UPSL;
    }
    const uint32_t lost = vdisk(0, i % kDisksPerHost);
    const uint8_t pos = pg->init_set.at(lost)->shard_pos;
    const uint32_t replacement = vdisk(c, (i + 2) % kDisksPerHost);
    pg->recovery_set.emplace(replacement, std::make_unique<store::qn::ShardInfo>(
                                              replacement, pg->pg_id, 1, store::qn::RSS_UPRG,
                                              store::qn::kRecoveryShardFSM, pos, 0, 0));
    world.pg().InsertVDiskIDPGID(replacement, pg->pg_id);
    copies.emplace_back(*pg, 1);
  }

  store::qn::ScrubScheduler scrubs{
      store::qn::ScrubScheduler::Setup{world.env(), &world.pg(), &world.queue(), &world.pools}};
  store::qn::PGCommand commands(store::qn::PGCommand::Setup{
      world.env(), &world.pg(), &world.queue(), &world.topology, &world.maps, &scrubs});
  commands.Init();
  // The command thread's CPU clock, read on that thread.
  const auto command_thread_cpu = [&] {
    auto read = std::make_shared<std::promise<double>>();
    std::future<double> value = read->get_future();
    commands.Post([read] { read->set_value(ThreadCpuSeconds()); });
    update.PumpUntil([&] { return value.wait_for(std::chrono::seconds(0)) ==
                                  std::future_status::ready; },
                     std::chrono::seconds(30));
    return value.get();
  };
  std::atomic<int> reported{0};
  const double cpu_before = command_thread_cpu();

  // The failure: every PG asks for its back-fill at once (update thread).
  if (info_log) info_log->Start();
  const Clock::time_point start = Clock::now();
  for (const SafePGInfo& pg : copies) {
    commands.BackfillPG(pg, [&reported](bool, int, SafePGInfo&) { ++reported; });
  }
  const double requested_ms = Ms(Clock::now() - start);
  if (!agents.WaitForRequests(size_t(pgs), std::chrono::seconds(60), "DealRecoveryPG")) {
    std::fprintf(stderr, "only %zu of %d commands arrived\n", agents.count("DealRecoveryPG"), pgs);
    return 1;
  }
  const Clock::time_point all_sent = Clock::now();
  const double cpu_after = command_thread_cpu();
  update.PumpUntil([&] { return reported.load() == pgs; }, std::chrono::seconds(60));
  const Spread layer = Arrivals(agents.Requests("DealRecoveryPG"), start);
  std::printf("requests made on the update thread in %.1f ms; %d of %d commands reported done\n",
              requested_ms, reported.load(), pgs);
  if (info_log) {
    const bench::InfoLogMeter::Written logged = info_log->Stop();
    std::printf("  the commands' info log: %zu lines, %.1f MB, %.2f KB per command; the sites "
                "that wrote the most:\n",
                logged.lines, logged.bytes / 1e6, logged.bytes / 1e3 / pgs);
    for (size_t i = 0; i < logged.sites.size() && i < 8; ++i) {
      const bench::InfoLogMeter::Site& site = logged.sites[i];
      std::printf("    %-40s %8zu lines %8.1f MB\n", site.site.c_str(), site.lines,
                  site.bytes / 1e6);
    }
  }
  Print("PG command layer", size_t(pgs), layer);
  std::printf("%-34s %.1f ms of CPU over %.1f ms: %.0f %% of a core\n", "  PG command thread",
              (cpu_after - cpu_before) * 1000, Ms(all_sent - start),
              100.0 * (cpu_after - cpu_before) * 1000 / Ms(all_sent - start));

  // Baseline: a bare client, one channel per agent, the same requests.
  const std::vector<AgentRequest> sent = agents.Requests("DealRecoveryPG");
  std::map<uint32_t, std::unique_ptr<rpc::Channel>> channels;
  rpc::ChannelOptions options;
  options.connection_type = "short";
  options.timeout_ms = 10000;
  for (const AgentRequest& r : sent) {
    auto& channel = channels[r.vdisk];
    if (channel != nullptr) continue;
    channel = std::make_unique<rpc::Channel>();
    channel->Init(agents.address(r.vdisk).c_str(), &options);
  }
  struct Call {
    ::store::RecoveryPGRequest request;
    ::store::RecoveryPGResponse response;
    rpc::Controller cntl;
  };
  std::vector<std::unique_ptr<Call>> calls;
  std::atomic<int> answered{0};
  const size_t before = agents.count("DealRecoveryPG");
  const Clock::time_point bare_start = Clock::now();
  for (const AgentRequest& r : sent) {
    auto call = std::make_unique<Call>();
    call->request.set_pg_id(r.pg_id);
    call->request.set_task_id(r.task_id);
    call->request.set_dst_disk(r.dst_disk);
    for (uint32_t d : r.disks) call->request.add_src_disk(d);
    ::store::QuarnelAgentService_Stub stub(channels[r.vdisk].get());
    stub.DealRecoveryPG(&call->cntl, &call->request, &call->response,
                        google::protobuf::NewCallback(+[](std::atomic<int>* n) { ++*n; }, &answered));
    calls.push_back(std::move(call));
  }
  agents.WaitForRequests(before + sent.size(), std::chrono::seconds(60), "DealRecoveryPG");
  std::vector<AgentRequest> all = agents.Requests("DealRecoveryPG");
  all.erase(all.begin(), all.begin() + long(before));
  Print("baseline: bare RPC client", all.size(), Arrivals(all, bare_start));
  while (answered.load() < int(sent.size())) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}

}  // namespace dovex::orvo::testing

int main(int argc, char** argv) {
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::warning);
  return dovex::orvo::testing::Run(argc, argv);
}
