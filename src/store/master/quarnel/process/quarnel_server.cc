// The quarnel master program: starts from its configuration, keeps a second
// instance off the host, joins the leader election and, once leading, serves
// the master and console services until it is asked to quit (SIGINT or
// SIGTERM).

#include <gflags/gflags.h>
#include <gperftools/malloc_extension.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/brpc_options.h"
#include "common/configs.h"
#include "common/logger.h"
#include "common/master_list.h"
#include "common/safe_timer.h"
#include "orvo_log.h"
#include "rpc/server.h"
#include "store/master/common/db_client.h"
#include "store/master/common/master_conf.h"
#include "store/master/common/store_space.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/command/pg_command.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/process/heap_releaser.h"
#include "store/master/quarnel/process/library_log.h"
#include "store/master/quarnel/process/listen_address.h"
#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/process/open_file_limit.h"
#include "store/master/quarnel/pg_management/init_shard_fsm.h"
#include "store/master/quarnel/pg_management/migration_pg_fsm.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"
#include "store/master/quarnel/pg_management/rw_pg_fsm.h"
#include "store/master/quarnel/pg_management/scrub_fsm.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"
#include "store/master/quarnel/placement/placement_env.h"
#include "store/master/quarnel/election/leadership_records.h"
#include "store/master/quarnel/election/process_end.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/election/quarnel_election.h"
#include "store/master/quarnel/service/quarnel_impl.h"
#include "store/master/quarnel/process/quarnel_shutdown.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/process/quarnel_version.h"
#include "store/master/quarnel/process/single_instance_guard.h"
#include "store/master/quarnel/statistics/counter_links.h"
#include "store/master/quarnel/statistics/quarnel_count.h"
#include "store/master/quarnel/throttle/cluster_throttle.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

DEFINE_string(conf, "", "default orvo config file path.");

// The failed check of the update pool's start names it this way.
namespace Quarnel = dovex::orvo::store::qn;

namespace {

using dovex::orvo::Logger;
using dovex::orvo::common::BrpcOptions;
using dovex::orvo::common::Configs;
using dovex::orvo::common::ReadMasterList;
using dovex::orvo::store::DBClient;
using dovex::orvo::store::MasterConfig;
using dovex::orvo::store::StoreSpace;
namespace qn = dovex::orvo::store::qn;
namespace rpc = dovex::orvo::rpc;

// The leader's topology, over the process's environment.
qn::TopologyWrapper::Setup TopologySetup(const qn::QuarnelElection& election) {
  qn::TopologyWrapper::Setup setup;
  setup.env = qn::MasterEnv::Process();
  setup.cluster_wwn = election.wwn();
  setup.json_path = MasterConfig::GetInstance().Get(&Configs::qn_topo_json_path);
  return setup;
}

// The pools as the statistics read them.
class PoolsForStatistics : public qn::PoolInfoSource {
 public:
  bool GetPoolSomeInfoByPoolId(uint8_t pool_id, std::string* name, uint64_t* version,
                               uint32_t* factor) override {
    return qn::PoolManager::GetInstance().GetPoolSomeInfoByPoolId(pool_id, name, version, factor);
  }
  bool GetAvailPgCnt(uint8_t pool_id, uint32_t* count) override {
    return qn::PoolManager::GetInstance().GetAvailPgCnt(pool_id, count);
  }
};

// How the server treats its connections, from the configuration and the
// descriptors the process may open; `heap` gives back what they freed.
rpc::ServerOptions ServerOptionsFrom(const MasterConfig& config, int64_t open_file_limit,
                                     qn::HeapReleaser* heap) {
  return config.Read([open_file_limit, heap](const Configs& c) {
    rpc::ServerOptions options;
    options.max_connections = qn::ServedConnectionsWithin(open_file_limit);
    options.idle_timeout_sec = static_cast<int>(c.qn_idle_timeout_s);
    options.max_connections_per_peer = static_cast<int>(c.qn_max_connections_per_peer);
    options.request_read_timeout_ms = static_cast<int>(c.qn_request_read_timeout_ms);
    options.health_note = [] { return StoreSpace::GetInstance().Shortage(); };
    // A flood's answers, once dropped or sent, do not stay with the process;
    // given back in steps, so that no thread waits long for the allocator.
    options.release_free_memory = [heap] { heap->Ask(); };
    return options;
  });
}

qn::ShutdownBounds ShutdownBoundsFrom(const MasterConfig& config) {
  return config.Read([](const Configs& c) {
    qn::ShutdownBounds bounds;
    bounds.calls = std::chrono::milliseconds(std::max<long>(c.qn_shutdown_calls_wait_ms, 0));
    bounds.whole = std::chrono::milliseconds(std::max<long>(c.qn_shutdown_timeout_ms, 0));
    return bounds;
  });
}

bool IsVersionRequest(int argc, char* argv[]) {
  return argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (IsVersionRequest(argc, argv)) {
    std::cout << "quarnel version: " << qn::QuarnelBuildVersion() << " ("
              << qn::QuarnelSourceRevision() << ") " << std::endl;
    return 0;
  }
  gflags::ParseCommandLineFlags(&argc, &argv, true);

  // A step that fails ends the start-up (process_end.h): its error line, the
  // log closed into the archive, status 255.
  //
  // The process's environment (MasterEnv::Process()) is built in three steps:
  // the clock and timer here, the update thread and the store client below.
  qn::QuarnelTimer::GetInstance().SetTimer(std::make_unique<SafeTimer>());

  MasterConfig& config = MasterConfig::GetInstance();
  std::string config_error;
  if (!config.Init("quarnel", FLAGS_conf, &config_error)) {
    qn::EndStartUp("Read config failed: " + config_error);
  }

  try {
    Logger::Init(dovex::orvo::log_service_type::kQuarnel);
  } catch (const std::exception& e) {
    qn::EndStartUp(std::string("Init log failed: ") + e.what());
  }
  qn::RouteLibraryLogsToQuarnelLog();
  const int64_t open_file_limit = qn::RaiseOpenFileLimit();

  if (!qn::IsSingleServiceRunning()) {
    std::cerr << "quarnel: another instance holds " << qn::kQuarnelPidFile
              << " (see the log)" << std::endl;
    qn::EndProcess(qn::kStartFailedStatus);
  }

  ORVO_ASSERT(Quarnel::QuarnelUpdate::GetInstance().Init());

  DBClient& db = DBClient::GetInstance();
  db.LimitRequests(config.Get(&Configs::qn_db_max_request_bytes));
  std::string db_failure;
  if (!db.Init(config.Get(&Configs::qn_db_addr_list), &db_failure)) {
    qn::EndStartUp(db_failure.empty() ? "Init db client failed." : "Init db client failed: " + db_failure);
  }

  const auto [qn_addr_list, local_addr_list, port] = config.Read([](const Configs& c) {
    return std::make_tuple(c.qn_addr_list, c.data_network_addr, static_cast<int>(c.qn_port));
  });
  QN_LOG(info) << "qn_addr_list=" << qn_addr_list << ", local_addr_list=" << local_addr_list;
  // The masters as this run knows them: the listening address is chosen among
  // them, and "status" lists them until the next start.
  std::vector<std::string> masters;
  std::string masters_refusal;
  if (!ReadMasterList(qn_addr_list, &masters, &masters_refusal)) {
    qn::EndStartUp("Read config failed: " + masters_refusal);
  }
  std::string addr_endpoint;
  if (!qn::ChooseListenAddress(local_addr_list, masters, port, &addr_endpoint)) {
    qn::EndStartUp("local ip is not find");
  }
  QN_LOG(info) << "Get addr_endpoint=" << addr_endpoint;

  qn::QuarnelElection& election = qn::QuarnelElection::GetInstance();
  election.SetMasters(std::move(masters));
  if (!election.Init(db.client(), config.Get(&Configs::qn_keep_lease_for_election),
                     addr_endpoint)) {
    qn::EndStartUp(qn::WithLeadershipRecordFault("Initiate quarnel election failed.",
                                                 election.record_fault()));
  }
  if (!election.QuarnelLeaderElection()) {
    qn::EndStartUp(
        qn::WithLeadershipRecordFault("Quarnel election failed.", election.record_fault()));
  }

  // The leader's managers, in their order, each handed MasterEnv::Process().
  // A stored record a leader cannot trust never ends it by a failed check:
  // a pool's record is refused (the pool has no map), any other stops
  // start-up with the line that names it. The topology comes first: a tree
  // that cannot be read from the store stops start-up, so that this leader
  // never serves (and later overwrites) anything but the stored tree.
  std::string topology_error;
  if (!qn::TopologyWrapper::GetInstance().Init(TopologySetup(election), &topology_error)) {
    qn::EndStartUp("Init topology failed: " + topology_error);
  }
  // The chunk distribution maps, the PG registry, then the pools. A pool
  // list that cannot be read stops start-up: the sweep that follows would
  // otherwise take every stored map for one of a vanished pool. The PG
  // registry hears of disk events from the topology, is restarted by the
  // disk manager once the stored disk states are back, and tells placement
  // which PGs lie on each disk.
  qn::CDMapMgt& cdmap_mgt = qn::CDMapMgt::GetInstance();
  qn::PoolManager& pool_manager = qn::PoolManager::GetInstance();
  qn::PGMgt& pg_mgt = qn::PGMgt::GetInstance();
  pool_manager.SetLinks(&cdmap_mgt, &pg_mgt);
  cdmap_mgt.SetPGRegistry(&pg_mgt);
  qn::DiskManager::GetInstance().SetCDMapVersionSource(&cdmap_mgt);
  qn::DiskManager::GetInstance().SetPGLayer(&pg_mgt);
  qn::TopologyWrapper::GetInstance().links().SetVdiskEventSink(&pg_mgt);
  qn::PlacementEnv::RegisterProcessPgIndex(&pg_mgt);
  qn::InstallRecoverPGActions();
  qn::InstallMigrationPGActions();
  qn::InstallRWPGActions();
  qn::InstallScrubPGActions();
  qn::InstallInitShardActions(pg_mgt);
  // The machines charge recovery bandwidth from their first event cycle on.
  pg_mgt.SetRecoveryThrottle(&qn::ClusterThrottleState::GetInstance());
  // The machines' commands reach the agents through the PG command layer,
  // which the registry starts with itself.
  pg_mgt.SetCommandLayer(&qn::PGCommand::GetInstance());
  if (!cdmap_mgt.Init()) {
    qn::EndStartUp(
        "Init chunk distribution maps failed: a read or write of them in the store failed.");
  }
  ORVO_ASSERT(Quarnel::PGMgt::GetInstance().Init());
  std::string pools_failure;
  if (!pool_manager.Init(&pools_failure)) {
    qn::EndStartUp("Init pool manager failed: " + pools_failure);
  }
  cdmap_mgt.CheckAndDeleteNonExistPool();

  // The disk manager restores every stored disk on the update thread before
  // the services start.
  std::string disks_failure;
  if (qn::DiskManager::GetInstance().Init(&disks_failure) != 0) {
    qn::EndStartUp("Fail to Init DiskManager: " + disks_failure);
  }
  // The stored disks are back, and the maps serve their sessions, before a
  // client is answered.
  if (!Quarnel::QuarnelUpdate::GetInstance().AwaitQueued()) {
    qn::EndStartUp("the update thread refused the load of the disk view");
  }
  QN_LOG(info) << "DiskManager Init success";
  // Statistics on a pool and a timer of their own; reports and dumps reach
  // them only once the services start below.
  static PoolsForStatistics pools_for_statistics;  // outlives the statistics' pool
  qn::QuarnelCounter::GetInstance().SetPoolSource(&pools_for_statistics);
  if (!qn::QuarnelCounter::GetInstance().Init()) qn::EndStartUp("Fail to Init Counter");
  if (qn::ScrubScheduler::GetInstance().init(false) != 0) {
    qn::EndStartUp("Fail to Init ScrubScheduler");
  }
  qn::ClusterThrottleState::GetInstance().Init();
  // The balance pass, last: its first pass and its reliability tick are armed
  // on the program-wide timer and run on the update thread.
  qn::BalancePolicy::GetInstance().Init();

  // The RPC layer's settings come from the options loaded above (a run-time
  // "config set" of them is not pushed again).
  config.Read([](const Configs& c) { return BrpcOptions::GetInstance()->ApplyBrpcOption(c); });
  BrpcOptions::GetInstance()->SetHealthCheckInterval(1);

  qn::HeapReleaser heap_releaser(MallocExtension::instance());  // outlives the server
  rpc::Server server;
  qn::QuarnelServiceImpl quarnel_service;
  qn::QuarnelCommandServiceImpl command_service;
  if (server.AddService(&quarnel_service, rpc::SERVER_DOESNT_OWN_SERVICE) != 0) {
    qn::EndStartUp("Fail to add quarnel service");
  }
  if (server.AddService(&command_service, rpc::SERVER_DOESNT_OWN_SERVICE) != 0) {
    qn::EndStartUp("Fail to add command quarnel service");
  }
  const rpc::ServerOptions options = ServerOptionsFrom(config, open_file_limit, &heap_releaser);
  qn::QuitOnSignals();
  if (server.Start(addr_endpoint, &options) != 0) qn::EndStartUp("Fail to start QuarnelService");
  QN_LOG(info) << "Quarnel service started.";

  qn::ServeUntilAskedToQuit(server, election, ShutdownBoundsFrom(config));
}
