// Failover: a leader and a standby master against a local etcd; each round
// kills the leader with SIGKILL and measures the time until the standby
// answers DealClusterInfoRequest, then restarts the killed instance as the
// next standby. Prints every round beside the lease TTL and the target
// (TTL + 1.5 s). Needs root (each master gets a private /var/run).
//
//   failover_bench [--rounds=5] [--ttl=2]

#include <gflags/gflags.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "etcd_server.h"
#include "master_process.h"

// Two slots, each with a fixed port, take turns as leader and standby, and one etcd serves them
// through all rounds. A round fills the standby's slot with a new process, waits until its output
// shows that it campaigns, kills the leader and polls the standby until it answers. The roles then
// swap, so the slot just killed is the one filled next.
DEFINE_int32(rounds, 5, "failovers to measure");
DEFINE_int32(ttl, 2, "lease TTL of the masters in seconds (qn_keep_lease_for_election)");

namespace {

using dovex::orvo::testing::EtcdServer;
using dovex::orvo::testing::FreeLoopbackPort;
using dovex::orvo::testing::MasterProcess;
using Clock = std::chrono::steady_clock;

// Each wait gets this limit anew; it is not a budget for the whole run.
constexpr auto kDeadline = std::chrono::seconds(60);

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

bool Serves(const MasterProcess& master) {
  std::string wwn;
  return master.ClusterInfo(&wwn, 200);
}

// The standby's election and lease lines, to see where a slow round went.
void PrintElectionLines(const MasterProcess& master) {
  const std::string out = master.Output();
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    // A last line without a newline ends at the end of the text; pos then moves past the size and
    // the loop stops.
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    // The missing first letter lets both Campaign and campaign match.
    if (line.find("[trace]") == std::string::npos &&
        (line.find("election") != std::string::npos || line.find("ampaign") != std::string::npos ||
         line.find("lease") != std::string::npos)) {
      std::printf("    %s\n", line.c_str());
    }
    pos = end + 1;
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  if (!MasterProcess::NamespacesAvailable()) {
    std::fprintf(stderr, "failover_bench: needs root and unshare (a private /var/run per master)\n");
    return 1;
  }
  EtcdServer etcd;
  if (!etcd.Start()) return 1;

  // Both ports are chosen before a master starts, because each master is given the full list of
  // addresses.
  const int ports[] = {FreeLoopbackPort(), FreeLoopbackPort()};
  const std::string masters =
      "127.0.0.1:" + std::to_string(ports[0]) + ",127.0.0.1:" + std::to_string(ports[1]);
  // Gives null when the process does not start, so callers test the pointer before they use it.
  const auto make = [&](int i) {
    MasterProcess::Options options;
    options.binary = QUARNEL_BINARY;
    options.etcd_endpoint = etcd.endpoint();
    options.port = ports[i];
    options.qn_addr_list = masters;
    options.lease_ttl = FLAGS_ttl;
    auto master = std::make_unique<MasterProcess>(options);
    return master->Start() ? std::move(master) : nullptr;
  };

  // Only the first slot is filled, so the first leader has no rival.
  std::unique_ptr<MasterProcess> instances[2] = {make(0), nullptr};
  if (!instances[0] || !instances[0]->WaitForOutput("Quarnel service started.", kDeadline)) {
    std::fprintf(stderr, "failover_bench: the first master did not serve\n");
    return 1;
  }
  int leader = 0;
  const double target_ms = FLAGS_ttl * 1000.0 + 1500.0;
  std::printf("lease TTL %d s, target under %.0f ms per failover\n", FLAGS_ttl, target_ms);
  std::printf("round  time-to-serve ms  TTL ms  over TTL ms  target\n");
  std::vector<double> times;
  for (int round = 1; round <= FLAGS_rounds; ++round) {
    const int standby = 1 - leader;
    // The new process takes the port of the one killed in the round before, which is why that
    // round waits for the exit before it ends.
    instances[standby] = make(standby);
    // Campaigning, with its keep-alive running and the leader observed.
    if (!instances[standby] ||
        !instances[standby]->WaitForOutput("quarnel election begins......", kDeadline) ||
        !instances[standby]->WaitForOutput(instances[standby]->address() + " is NOT leader.",
                                           kDeadline)) {
      std::fprintf(stderr, "failover_bench: the standby did not start campaigning\n");
      return 1;
    }

    // Read before the signal, so the time to deliver it counts too.
    const Clock::time_point killed = Clock::now();
    instances[leader]->Signal(SIGKILL);
    while (!Serves(*instances[standby])) {
      if (Clock::now() - killed > kDeadline) {
        std::fprintf(stderr, "failover_bench: the standby never served\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken before the wait for the killed process, which is no part of the failover. The figure
    // can be late by one 5 ms sleep plus the time of a probe.
    const double ms = Ms(Clock::now() - killed);
    int status = 0;
    instances[leader]->WaitExit(kDeadline, &status);
    times.push_back(ms);
    // The column over the TTL can be negative, since the lease runs from its last renewal and not
    // from the kill: 1700 ms with a TTL of 2 s prints -300.
    std::printf("%5d  %16.0f  %6d  %11.0f  %s\n", round, ms, FLAGS_ttl * 1000, ms - FLAGS_ttl * 1000.0,
                ms < target_ms ? "met" : "MISSED");
    std::fflush(stdout);
    if (ms >= target_ms) PrintElectionLines(*instances[standby]);
    leader = standby;
  }
  std::sort(times.begin(), times.end());
  // After the sort the last entry is the slowest round, so one comparison covers them all. A
  // missed target changes the text, not the exit status.
  const bool all_met = times.back() < target_ms;
  std::printf("min %.0f ms, median %.0f ms, max %.0f ms; every round under TTL + 1.5 s: %s\n",
              times.front(), times[times.size() / 2], times.back(), all_met ? "yes" : "no");
  return 0;
}
