// Stored records changed by hand under real masters: a leader and a standby
// on their own etcd, 12 booted vdisks on 4 hosts whose nodes beat with their
// sessions, two pools of 48 PGs with chunk ids handed out. Each round starts
// from the store as that first build left it, lets a leader lead, changes one
// record the master reads at start-up as an operator's mistake, a faulty tool
// or a half-restored backup would (junk, half its bytes, empty, another
// record's bytes, a shortened copy that still parses, each made from what the
// store holds then), kills the leader (the standby takes over), restarts the
// masters, then puts the record back as it was (unless a leader took the
// changed value and wrote the record again since) and restarts them again.
// Printed per phase: whether a master led (and which pools it refused, or
// served without every PG or vdisk), stopped its start-up (status 255) or
// ended by a signal; then the totals, with heartbeats refused, chunk ids
// handed out twice (within the round, the first build's included) and maps
// removed. Needs root (each master gets a private /var/run).
//
//   stored_records_bench [--quarnel=<binary>] [--ttl=3] [--only=<key part>]

#include <gflags/gflags.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "beating_nodes.h"
#include "booted_cluster.h"
#include "chunk_distribution_map.pb.h"
#include "common/coordinator/client.h"
#include "common/coordinator/op.h"
#include "common/logger.h"
#include "etcd_server.h"
#include "loopback_port.h"
#include "map_client.h"
#include "master_etcd.pb.h"
#include "master_process.h"
#include "storage_node_client.h"

DEFINE_string(quarnel, QUARNEL_BINARY, "the quarnel program to run");
DEFINE_int32(ttl, 3, "lease TTL of the masters in seconds (qn_keep_lease_for_election)");
DEFINE_string(only, "", "run only the records whose key holds this text");

namespace {

namespace coord = dovex::orvo::common::coordinator;
using dovex::orvo::testing::BeatingNodes;
using dovex::orvo::testing::BeatWindow;
using dovex::orvo::testing::BuildBootedCluster;
using dovex::orvo::testing::EtcdServer;
using dovex::orvo::testing::FreeLoopbackPort;
using dovex::orvo::testing::MapClient;
using dovex::orvo::testing::MasterProcess;
using dovex::orvo::testing::StorageNodeClient;
using Records = std::map<std::string, std::string>;

constexpr int kHosts = 4;
constexpr int kDisksPerHost = 3;
constexpr int kPGs = 48;
constexpr uint32_t kIds = 32;  // asked of each pool in each phase that leads
constexpr auto kDeadline = std::chrono::seconds(60);
constexpr char kStarted[] = "Quarnel service started.";

std::string MapKey(int pool) { return "/qn/cdmap/" + std::to_string(pool); }
std::string ReservesKey(int pool) {
  return "/qn/chunkinfo/chunk_id_sentry_ver1/" + std::to_string(pool);
}

// The etcd of the run, and the two masters' settings.
struct Site {
  EtcdServer etcd;
  std::shared_ptr<coord::Client> client;
  MasterProcess::Options options[2];

  Records Stored() const {
    Records records;
    const auto read = client->kv()->Get("/qn/", {coord::OpOption::WithPrefix()}).Get();
    for (const auto& kv : read.kvs) records[kv.key.string()] = kv.value.string();
    return records;
  }
  bool Put(const std::string& key, const std::string& value) const {
    return client->kv()->Put(key, value).Get().error.Ok();
  }
  // The store as `records` (the election's keys go with their leases).
  bool Restore(const Records& records) const {
    if (!client->kv()->Delete("/qn/", {coord::OpOption::WithPrefix()}).Get().error.Ok()) {
      return false;
    }
    for (const auto& [key, value] : records) {
      if (!Put(key, value)) return false;
    }
    return true;
  }
};

// A master started, and how its start ended: serving, or its exit status.
struct Run {
  std::unique_ptr<MasterProcess> master;
  int ended = -1;  // -1 while it serves
};

Run Launch(const MasterProcess::Options& options) {
  Run run;
  run.master = std::make_unique<MasterProcess>(options);
  if (!run.master->Start()) {
    run.ended = 254;
    return run;
  }
  const auto end = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < end) {
    if (run.master->Output().find(kStarted) != std::string::npos) return run;
    if (run.master->WaitExit(std::chrono::milliseconds(20), &run.ended)) return run;
  }
  run.ended = 253;  // neither served nor ended
  return run;
}

// Stops a master (SIGINT), or kills it (SIGKILL), and waits for it.
void End(Run* run, int signal) {
  if (run->master == nullptr || run->ended >= 0) return;
  run->master->Signal(signal);
  int status = 0;
  if (!run->master->WaitExit(kDeadline, &status)) {
    run->master->Signal(SIGKILL);
    run->master->WaitExit(kDeadline, &status);
  }
  run->ended = status;
}

// What the figures count.
struct Totals {
  int led = 0, stopped = 0, aborted = 0, other = 0;
  int pools_refused = 0;        // pools a leading master refused
  int pools_cut = 0;            // pools served without every PG or every vdisk
  int pools_sessionless = 0;    // pools served with a vdisk of session 0
  uint64_t beats_refused = 0;   // heartbeat entries refused
  uint64_t ids_twice = 0;       // ids handed out again within a round
  int maps_removed = 0;         // phases after which a map record was gone
  int put_back_whole = 0, put_back_rounds = 0;  // put back: led serving both pools
};

// The sessions the storage nodes hold: those of the last stored view that
// decodes (a master stores a view before it answers a boot).
std::map<uint32_t, uint64_t> Sessions(const Records& stored,
                                      const std::map<uint32_t, uint64_t>& known) {
  ::master_etcd::PDiskView view;
  const auto it = stored.find("/qn/diskview");
  if (it == stored.end() || !view.ParseFromString(it->second) || view.disk_info_size() == 0) {
    return known;
  }
  std::map<uint32_t, uint64_t> sessions = known;
  for (const auto& disk : view.disk_info()) {
    sessions[static_cast<uint32_t>(disk.disk_id())] = disk.session_id();
  }
  return sessions;
}

// One phase's look at a master: how its start ended and, when it leads,
// what it serves. `ids` holds every id of the round so far.
std::string Observe(const Site& site, Run& run, std::set<uint64_t>* ids,
                    std::map<uint32_t, uint64_t>* sessions, Totals* totals,
                    bool* served_both = nullptr) {
  std::string seen;
  if (run.ended >= 0) {
    if (run.ended == 255) {
      ++totals->stopped;
      const std::string out = run.master->Output();
      const size_t line = out.rfind("quarnel: ");
      seen = "stopped: " + (line == std::string::npos ? std::string("?")
                                                       : out.substr(line + 9, out.find('\n', line) -
                                                                                  line - 9));
    } else if (run.ended > 128) {
      ++(run.ended == 128 + SIGABRT ? totals->aborted : totals->other);
      seen = "ended by signal " + std::to_string(run.ended - 128);
    } else {
      ++totals->other;
      seen = "ended with status " + std::to_string(run.ended);
    }
  } else {
    ++totals->led;
    seen = "led";
    std::vector<::store::BatchHeartbeatRequest> batches(kHosts);
    for (const auto& [disk, session] : *sessions) {
      *batches[(disk - 1) / kDisksPerHost].add_req() =
          StorageNodeClient::Beat(disk, session, 0);
    }
    BeatingNodes::Options beating;
    beating.period = std::chrono::milliseconds(250);
    BeatingNodes nodes(run.master->address(), std::move(batches), beating);
    nodes.Start();
    nodes.AwaitBeats(3 * kHosts, kDeadline);
    nodes.Stop();
    const BeatWindow beats = nodes.TakeWindow();
    totals->beats_refused += beats.refused_entries;
    if (beats.refused_entries > 0) {
      seen += ", " + std::to_string(beats.refused_entries) + " beats refused (" +
              beats.ReasonText() + ")";
    }
    MapClient client(run.master->address());
    int whole = 0;
    for (int pool : {1, 2}) {
      ::store::ChunkDistributionMapResponse map;
      ::store::ChunkAllocResponse alloc;
      if (!client.GetMap(pool, 0, &map) || map.r() != 0) {
        ++totals->pools_refused;
        seen += ", pool " + std::to_string(pool) + " refused";
        continue;
      }
      const int pgs = map.cdmap().pgs_set().pgs_size();
      const int vdisks = map.cdmap().vdisks_set().vdisks_set_size();
      if (pgs != kPGs || vdisks != kHosts * kDisksPerHost) {
        ++totals->pools_cut;
        seen += ", pool " + std::to_string(pool) + " served with " + std::to_string(pgs) +
                " PGs on " + std::to_string(vdisks) + " vdisks";
      } else {
        ++whole;
      }
      int sessionless = 0;
      for (const auto& vdisk : map.cdmap().vdisks_set().vdisks_set()) {
        sessionless += vdisk.session_id() == 0 ? 1 : 0;
      }
      if (sessionless > 0) {
        ++totals->pools_sessionless;
        seen += ", pool " + std::to_string(pool) + " served with " +
                std::to_string(sessionless) + " vdisks of session 0";
      }
      uint64_t twice = 0;
      if (client.Alloc(pool, kIds, &alloc)) {
        for (const uint64_t id : alloc.chunk_id()) twice += ids->insert(id).second ? 0 : 1;
      }
      if (twice > 0) seen += ", " + std::to_string(twice) + " ids twice";
      totals->ids_twice += twice;
    }
    if (served_both != nullptr) *served_both = whole == 2;
  }
  for (int pool : {1, 2}) {
    if (site.Stored().count(MapKey(pool)) == 0) {
      ++totals->maps_removed;
      seen += ", map " + std::to_string(pool) + " removed";
    }
  }
  *sessions = Sessions(site.Stored(), *sessions);
  return seen;
}

// The first half of `bytes`.
std::string Half(const std::string& bytes) { return bytes.substr(0, bytes.size() / 2); }

template <class Message>
std::string Edited(const std::string& bytes, const std::function<void(Message*)>& edit) {
  Message message;
  message.ParseFromString(bytes);
  edit(&message);
  return message.SerializeAsString();
}

// Every record the master reads at start-up, each with its changes:
// junk, half, empty, another record's bytes, a shortened copy that parses.
struct Change {
  std::string what;
  std::string value;
};
std::map<std::string, std::vector<Change>> Changes(const Records& r) {
  const std::string junk = "junk: not a record \xff\xfe";
  const auto common = [&](const std::string& key, const std::string& other,
                          const std::string& shortened) {
    return std::vector<Change>{{"junk", junk},
                               {"half", Half(r.at(key))},
                               {"empty", ""},
                               {"another record's", other},
                               {"a shortened copy", shortened}};
  };
  using ::master_etcd::PDiskView;
  using ::master_etcd::PoolInfoList;
  using ::master_etcd::PTopology;
  using ::store::DBCDMapInfo;
  using ::store::PoolChunkIDSentry;
  const std::string list = "/qn/poolinfo/poolcfg//info";
  const std::string tree = "/qn/topoinfo";
  const std::string maxima = "/qn/topo/maxbucketID&maxdiskID";
  const std::string view = "/qn/diskview";
  const std::string wwn = "/qn/qn_wwn";
  const std::string version = "/qn/qn_version";
  return {
      {list, common(list, r.at(MapKey(2)), Edited<PoolInfoList>(r.at(list), [](auto* m) {
                      m->mutable_pool_list()->RemoveLast();
                    }))},
      {MapKey(1), common(MapKey(1), r.at(ReservesKey(1)),
                         Edited<DBCDMapInfo>(r.at(MapKey(1)), [](auto* m) {
                           m->mutable_pgs_set()->DeleteSubrange(kPGs / 2, kPGs / 2);
                         }))},
      {ReservesKey(1), common(ReservesKey(1), r.at(MapKey(2)),
                              Edited<PoolChunkIDSentry>(r.at(ReservesKey(1)), [](auto* m) {
                                m->mutable_all_chunk_id_sentry()->DeleteSubrange(kPGs / 2,
                                                                                 kPGs / 2);
                              }))},
      {tree, common(tree, r.at(view), Edited<PTopology>(r.at(tree), [](auto* m) {
                      m->mutable_disks_map()->DeleteSubrange(m->disks_map_size() / 2,
                                                             m->disks_map_size() / 2);
                    }))},
      {maxima, common(maxima, r.at(version), r.at(maxima).substr(0, r.at(maxima).size() - 1))},
      {view, common(view, r.at(tree), Edited<PDiskView>(r.at(view), [](auto* m) {
                      m->mutable_disk_info()->DeleteSubrange(m->disk_info_size() / 2,
                                                             m->disk_info_size() / 2);
                    }))},
      {wwn, common(wwn, r.at(version), Half(r.at(wwn)))},
      {version, common(version, r.at(wwn), Half(r.at(version)))},
  };
}

bool Build(Site& site, Records* snapshot, std::set<uint64_t>* ids) {
  Run leader = Launch(site.options[0]);
  if (leader.ended >= 0) return false;
  std::string failure;
  if (!BuildBootedCluster(*leader.master, kHosts, kDisksPerHost, &failure)) {
    std::fprintf(stderr, "build: %s\n", failure.c_str());
    return false;
  }
  for (const char* name : {"p1", "p2"}) {
    const std::string answer = leader.master->Console(
        {"pool", "create", std::string("--name=") + name, "--SLA_type=LevelCapacity"});
    if (answer != "add pool success") {
      std::fprintf(stderr, "pool create %s: %s\n", name, answer.c_str());
      return false;
    }
  }
  for (int pool : {1, 2}) {
    const std::string reserved =
        "pool(" + std::to_string(pool) + "), expand from0to " + std::to_string(kPGs) + "ret: 1.";
    if (!leader.master->WaitForOutput(reserved, kDeadline)) return false;
  }
  MapClient client(leader.master->address());
  for (int pool : {1, 2}) {
    ::store::ChunkAllocResponse alloc;
    if (!client.Alloc(pool, 96, &alloc) || alloc.chunk_id_size() != 96) return false;
    ids->insert(alloc.chunk_id().begin(), alloc.chunk_id().end());
  }
  End(&leader, SIGINT);
  *snapshot = site.Stored();
  for (auto it = snapshot->begin(); it != snapshot->end();) {
    const bool elective = it->first.rfind("/qn/leader", 0) == 0 ||
                          it->first.rfind("/qn/member/", 0) == 0;
    it = elective ? snapshot->erase(it) : std::next(it);
  }
  return leader.ended == 0;
}

}  // namespace

int main(int argc, char* argv[]) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  dovex::orvo::Logger::SetCoreSeverityLvl(dovex::orvo::logger::warning);
  if (!MasterProcess::NamespacesAvailable()) {
    std::fprintf(stderr, "stored_records_bench: needs root and unshare\n");
    return 1;
  }
  Site site;
  if (!site.etcd.Start()) return 1;
  site.client = coord::Builder("etcd", site.etcd.endpoint()).NewClient();
  const int ports[] = {FreeLoopbackPort(), FreeLoopbackPort()};
  const std::string masters =
      "127.0.0.1:" + std::to_string(ports[0]) + ",127.0.0.1:" + std::to_string(ports[1]);
  for (int i = 0; i < 2; ++i) {
    MasterProcess::Options& options = site.options[i];
    options.binary = FLAGS_quarnel;
    options.etcd_endpoint = site.etcd.endpoint();
    options.port = ports[i];
    options.qn_addr_list = masters;
    options.lease_ttl = FLAGS_ttl;
    options.config_lines = {"qn_default_hb_msec=600000"};
  }
  Records snapshot;
  std::set<uint64_t> first_ids;
  if (!Build(site, &snapshot, &first_ids)) {
    std::fprintf(stderr, "stored_records_bench: the first build failed\n");
    return 1;
  }
  ::master_etcd::PDiskView first_view;
  first_view.ParseFromString(snapshot.at("/qn/diskview"));
  std::map<uint32_t, uint64_t> first_sessions;
  for (const auto& disk : first_view.disk_info()) {
    first_sessions[static_cast<uint32_t>(disk.disk_id())] = disk.session_id();
  }

  Totals totals;
  int rounds = 0;
  for (const auto& [key, changes] : Changes(snapshot)) {
    if (key.find(FLAGS_only) == std::string::npos) continue;
    for (size_t which = 0; which < changes.size(); ++which) {
      const std::string& what = changes[which].what;
      ++rounds;
      std::set<uint64_t> ids = first_ids;
      std::map<uint32_t, uint64_t> sessions = first_sessions;
      std::printf("%s, %s:\n", key.c_str(), what.c_str());
      if (!site.Restore(snapshot)) return 1;
      Run leader = Launch(site.options[0]);
      Run standby;
      standby.master = std::make_unique<MasterProcess>(site.options[1]);
      standby.master->Start();
      standby.master->WaitForOutput("quarnel election begins", kDeadline);
      std::printf("  before: %s\n", Observe(site, leader, &ids, &sessions, &totals).c_str());

      // Changed from what the store holds now, and put back as it was.
      const Records now = site.Stored();
      const std::string changed = Changes(now).at(key)[which].value;
      site.Put(key, changed);
      End(&leader, SIGKILL);
      const auto end = std::chrono::steady_clock::now() + kDeadline;
      while (std::chrono::steady_clock::now() < end &&
             standby.master->Output().find(kStarted) == std::string::npos &&
             !standby.master->WaitExit(std::chrono::milliseconds(20), &standby.ended)) {
      }
      std::printf("  takeover: %s\n", Observe(site, standby, &ids, &sessions, &totals).c_str());
      End(&standby, SIGINT);

      Run restarted = Launch(site.options[0]);
      std::printf("  restart: %s\n", Observe(site, restarted, &ids, &sessions, &totals).c_str());
      End(&restarted, SIGINT);

      // As an operator does: only over the changed value. A record a leader
      // took and wrote again since is the one to keep (an older copy of a
      // reserve would hand its ids out again, of a view refuse sessions).
      const auto stored = site.Stored();
      const bool written_over = stored.count(key) == 0 || stored.at(key) != changed;
      if (!written_over) site.Put(key, now.at(key));
      Run put_back = Launch(site.options[0]);
      bool whole = false;
      std::printf("  %s: %s\n", written_over ? "kept as a leader wrote it" : "put back",
                  Observe(site, put_back, &ids, &sessions, &totals, &whole).c_str());
      End(&put_back, SIGINT);
      ++totals.put_back_rounds;
      totals.put_back_whole += whole ? 1 : 0;
      std::fflush(stdout);
    }
  }
  const int phases = 4 * rounds;
  std::printf(
      "\n%d rounds, %d phases: %d led (%d pools refused, %d served without every PG or "
      "vdisk, %d with vdisks of session 0), %d stopped, %d aborted (SIGABRT), %d ended "
      "otherwise; %llu heartbeats refused; "
      "%llu chunk ids handed out twice; %d phases left a map removed; last phase: %d of %d led "
      "serving both pools whole\n",
      rounds, phases, totals.led, totals.pools_refused, totals.pools_cut,
      totals.pools_sessionless, totals.stopped, totals.aborted, totals.other,
      static_cast<unsigned long long>(totals.beats_refused),
      static_cast<unsigned long long>(totals.ids_twice), totals.maps_removed,
      totals.put_back_whole, totals.put_back_rounds);
  return 0;
}
