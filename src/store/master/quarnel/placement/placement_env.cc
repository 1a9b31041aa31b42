/*
 * Collects what a placement engine reads from the process: the topology singleton, an atomically
 * stored index pointer, one shared workspace cache, and options copied out of the master's
 * configuration.
 */
#include "store/master/quarnel/placement/placement_env.h"

#include <atomic>

#include "store/master/common/master_conf.h"
#include "store/master/quarnel/placement/choice_workspace_cache.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
namespace {

std::atomic<const PoolPgIndex*> process_pg_index{nullptr};

}  // namespace

PlacementEnv PlacementEnv::Process() {
  PlacementEnv env;
  env.topology = TopologyWrapper::GetInstance().GetTopo();
  // Read once, when the env is made: an env made before RegisterProcessPgIndex keeps its null.
  env.pg_index = process_pg_index.load();
  // Never destroyed: what it keeps must not outlive, at exit, what it points into.
  static const auto* process_workspaces =
      new std::shared_ptr<ChoiceWorkspaceCache>(std::make_shared<ChoiceWorkspaceCache>());
  env.workspaces = *process_workspaces;
  return env;
}

void PlacementEnv::RegisterProcessPgIndex(const PoolPgIndex* index) { process_pg_index.store(index); }

PlacementOptions PlacementOptions::Read() {
  // The lambda returns the values by copy, so the options hold no reference into the configuration
  // afterwards.
  return MasterConfig::GetInstance().Read([](const common::Configs& configs) {
    PlacementOptions options;
    options.choice_disk_debug = configs.qn_choice_disk_debug;
    options.full_pct = static_cast<int32_t>(configs.cs_datadisk_recov_full_pct);
    return options;
  });
}

}  // namespace dovex::orvo::store::qn
