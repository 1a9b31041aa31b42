// What etcd members that answer late cost the coordination client: a
// three-member etcd started for the run, each member reached through a relay
// that passes its answers on late, and a client holding what a leader holds
// (its lease kept alive, an observation of an election). For each lateness,
// of every member or of the member in use alone: the time of a write sent
// after a quiet spell (the median and the largest of the runs) and how often
// the calls moved between members. Then what the client's probes cost an
// idle cluster: the requests a second its members get from it.
//
// Usage: late_members_bench [writes per row, default 10]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/coordinator/client.h"
#include "common/coordinator/etcd/etcd_client.h"
#include "common/coordinator/etcd/etcd_members.h"
#include "common/logger.h"
#include "etcd_cluster.h"
#include "tcp_relay.h"

namespace coord = dovex::orvo::common::coordinator;
using dovex::orvo::testing::EtcdCluster;
using dovex::orvo::testing::TcpRelay;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

constexpr size_t kMembers = 3;
constexpr char kElection[] = "/bench/late/e";
// The quiet spell before each write: what waits on the member (the
// observation, the lease's stream) is all that runs meanwhile.
constexpr milliseconds kQuiet{1500};
constexpr milliseconds kIdleSpell{10000};

struct Row {
  const char* who;
  milliseconds late;
  bool all;  // every member late, else the member in use alone
};

const Row kRows[] = {
    {"all", milliseconds(0), true},     {"all", milliseconds(200), true}, {"all", milliseconds(500), true},
    {"all", milliseconds(700), true},   {"one", milliseconds(200), false}, {"one", milliseconds(500), false},
    {"one", milliseconds(700), false},
};

// A client on relays of the cluster, holding a lease and an observation.
struct Held {
  std::vector<std::unique_ptr<TcpRelay>> relays;
  std::shared_ptr<coord::Client> client;
  std::shared_ptr<coord::Election> observed;
  std::shared_ptr<coord::etcd::EtcdMembers> members;

  bool Start(EtcdCluster& etcd) {
    std::string endpoints;
    for (size_t i = 0; i < kMembers; ++i) {
      relays.push_back(std::make_unique<TcpRelay>(etcd.member(i).client_port()));
      if (!relays.back()->ok()) return false;
      endpoints += (i > 0 ? "," : "") + relays.back()->endpoint();
    }
    client = coord::Builder("etcd", endpoints).NewClient();
    const auto* etcd_client = dynamic_cast<coord::etcd::EtcdClient*>(client.get());
    if (etcd_client == nullptr) return false;
    members = etcd_client->members();
    const coord::LeaseGrantResult lease = client->Grant(6).Get();
    if (!lease.error.Ok() || !client->KeepAlive(lease.id, [](const coord::LeaseKeepAliveResult&) {}).Ok()) {
      return false;
    }
    observed = client->NewElection(kElection, lease.id);
    return observed->Observe(kElection, [](coord::LeaderResult) {}).Ok();
  }
  size_t Requests() const {
    size_t requests = 0;
    for (const auto& relay : relays) requests += relay->requests();
    return requests;
  }
};

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int writes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  // The figures are about the calls, not about writing a log line for each.
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::warning);
  EtcdCluster etcd(kMembers);
  if (!etcd.Start()) {
    std::fprintf(stderr, "etcd did not start: %s\n", etcd.Report().c_str());
    return 1;
  }
  // A leader of the observed election, straight on a member.
  auto leader_client = coord::Builder("etcd", etcd.member(0).endpoint()).NewClient();
  const coord::LeaseGrantResult leader_lease = leader_client->Grant(600).Get();
  auto leading = leader_client->NewElection(kElection, leader_lease.id);
  if (!leader_lease.error.Ok() || !leading->Campaign("leader").Get().error.Ok()) {
    std::fprintf(stderr, "no leader of the observed election\n");
    return 1;
  }

  std::printf("%-5s %8s %12s %12s %6s\n", "late", "ms", "write p50 ms", "write max ms", "moves");
  for (const Row& row : kRows) {
    Held held;
    if (!held.Start(etcd)) {
      std::fprintf(stderr, "the client did not start\n");
      return 1;
    }
    const size_t in_use = held.members->Current().index;
    for (const auto& relay : held.relays) {
      // The client took the members in an order of its own.
      const std::string& target = held.members->target(in_use);
      const bool used = target.size() >= relay->endpoint().size() &&
                        target.compare(target.size() - relay->endpoint().size(), std::string::npos,
                                       relay->endpoint()) == 0;
      if (row.all || used) relay->Delay(milliseconds(0), row.late);
    }
    std::vector<double> took;
    int moves = 0;
    size_t member = in_use;
    for (int i = 0; i < writes; ++i) {
      std::this_thread::sleep_for(kQuiet);
      const Clock::time_point sent = Clock::now();
      if (!held.client->kv()->Put("/bench/late/k", std::to_string(i)).Get().error.Ok()) {
        std::fprintf(stderr, "a write failed\n");
      }
      took.push_back(Ms(Clock::now() - sent));
      const size_t now_in_use = held.members->Current().index;
      if (now_in_use != member) ++moves;
      member = now_in_use;
    }
    std::sort(took.begin(), took.end());
    std::printf("%-5s %8lld %12.0f %12.0f %6d\n", row.who, static_cast<long long>(row.late.count()),
                took[took.size() / 2], took.back(), moves);
    std::fflush(stdout);
  }

  // An idle client: its lease's renewals and its probes.
  Held idle;
  if (!idle.Start(etcd)) return 1;
  std::this_thread::sleep_for(milliseconds(2000));
  const size_t before = idle.Requests();
  std::this_thread::sleep_for(kIdleSpell);
  const double per_second = static_cast<double>(idle.Requests() - before) / (Ms(kIdleSpell) / 1000.0);
  std::printf("idle client (lease and observation): %.1f requests a second to its members\n", per_second);
  return 0;
}
