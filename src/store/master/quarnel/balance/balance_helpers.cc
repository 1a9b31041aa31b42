// What every step of a balance pass shares: the singleton and its
// neighbours, the PG-status gate, the rotation over pools and the small
// helpers on vectors of disk ids and on the census.
#include <algorithm>
#include <ostream>

#include "orvo_log.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {

std::ostream& operator<<(std::ostream& os, const PgMigration& migration) {
  os << "pgid=" << PGIDFormatter(migration.pgid) << ", ";
  // Every pair leaves a trailing space, so a move of disk 3 to 7 prints as "[3->7] " after the
  // pgid.
  for (const auto& [src, dst] : migration.src_dst_disks_map) {
    os << "[" << src << "->" << dst << "] ";
  }
  return os;
}

BalancePolicy& BalancePolicy::GetInstance() {
  // A function-local static is built once, even with concurrent first calls. Only env is filled
  // in, so the accessors below fall back to the process-wide registries and tree.
  static BalancePolicy instance([] {
    Setup setup;
    setup.env = MasterEnv::Process();
    return setup;
  }());
  return instance;
}

BalancePolicy::BalancePolicy(Setup setup) : setup_(std::move(setup)) {}

BalancePolicy::~BalancePolicy() = default;

// The fallback is looked up on each call rather than in the constructor, so building a
// BalancePolicy does not touch the PGMgt singleton.
PGMgt& BalancePolicy::pgs() {
  return setup_.pgs != nullptr ? *setup_.pgs : PGMgt::GetInstance();
}

PoolManager& BalancePolicy::pools() {
  return setup_.pools != nullptr ? *setup_.pools : PoolManager::GetInstance();
}

Topology& BalancePolicy::topo() {
  return setup_.topology != nullptr ? *setup_.topology : *TopologyWrapper::GetInstance().GetTopo();
}

std::unique_ptr<PGDistPolicyEngine> BalancePolicy::NewEngine(PoolContext& pool) {
  // A local copy: the index and seed set below do not reach setup_. With a configured seed of 7,
  // successive engines therefore get 7, 8, 9, as engines_made_ grows by one per call.
  PlacementEnv env = setup_.placement ? *setup_.placement : PlacementEnv::Process();
  if (env.pg_index == nullptr) env.pg_index = &pgs();
  if (env.random_seed) *env.random_seed += engines_made_;
  ++engines_made_;
  auto engine = std::make_unique<PGDistPolicyEngine>(env);
  // The lookup adds an empty group to the copy when the pool lacks it, which
  // the engine's own check refuses.
  const bool success = engine->Init(static_cast<uint32_t>(pool.topo_id_), kPGDistRandom,
                                    pool.pool_strategy_[pool.policy_number_]);
  ORVO_ASSERT(success == true);
  return engine;
}

bool BalancePolicy::CheckPGStatus() {
  RWPGFsmHandler& rw = RWPGFsmHandler::GetInstance();
  // The counter is wider than the pool id on purpose: a uint8_t would wrap from 255 to 0 and the
  // loop would never end.
  for (uint32_t pool_id = 1; pool_id <= UINT8_MAX; ++pool_id) {
    for (const auto& [pg_id, pg] : pgs().GetAllPGsByPoolId(static_cast<uint8_t>(pool_id))) {
      if (rw.PGInfoStateGet(pg.get()) != RW_W) return false;
    }
  }
  return true;
}

void BalancePolicy::FindNextPool() {
  ORVO_ASSERT(!pool_strategy_infos_.empty());
  for (const auto& [pool_id, info] : pool_strategy_infos_) {
    // With pools 1, 2 and 5 and balanced_pools_ holding 1 and 2, this picks 5. The choice is not
    // added to balanced_pools_ here, so until a caller does that, the same pool is picked again.
    if (std::find(balanced_pools_.begin(), balanced_pools_.end(), pool_id) ==
        balanced_pools_.end()) {
      cur_pool_id_ = pool_id;
      return;
    }
  }
  // Every pool had its turn: a new cycle.
  cur_pool_id_ = pool_strategy_infos_.begin()->first;
  balanced_pools_.clear();
}

// Both the ordinary scan and the reliability moves ask this before choosing, which keeps a PG from
// being planned twice in one pass.
bool BalancePolicy::IsExist(uint32_t pg_id) const {
  for (const PgMigration& migration : pg_migrations_) {
    if (migration.pgid == pg_id) return true;
  }
  return false;
}

int32_t BalancePolicy::FindDiskPositon(uint32_t disk_id, const std::vector<DiskPGInfo>& disks) {
  for (size_t i = 0; i < disks.size(); ++i) {
    if (disks[i].disk_id == disk_id) return static_cast<int32_t>(i);
  }
  return -1;
}

bool BalancePolicy::IsDiskNeedMove(uint32_t disk_id, const std::vector<DiskPGInfo>& disks) {
  const int32_t pos = FindDiskPositon(disk_id, disks);
  // A diff counts hundredths of a shard, so 99 stays and 100 moves. The position test must come
  // first, since -1 for an unlisted disk cannot be used as an index.
  return pos >= 0 && disks[pos].diff > 99;
}

bool BalancePolicy::ExistDisk(uint32_t disk_id, const std::vector<uint32_t>& disks) {
  for (uint32_t id : disks) {
    if (id == disk_id) return true;
  }
  return false;
}

bool BalancePolicy::ExcludeDisk(uint32_t disk_id, std::vector<uint32_t>& disks) {
  for (auto it = disks.begin(); it != disks.end(); ++it) {
    if (*it == disk_id) {
      // Erasing invalidates the iterator, hence the immediate return. The order of the rest is
      // kept: removing 3 from [3, 1, 3] leaves [1, 3].
      disks.erase(it);
      return true;
    }
  }
  return false;
}

std::string BalancePolicy::DumpVector(const std::vector<uint32_t>& disks) {
  std::string text = "[";
  for (size_t i = 0; i < disks.size(); ++i) {
    if (i != 0) text += ", ";
    text += std::to_string(disks[i]);
  }
  return text + "]";
}

}  // namespace dovex::orvo::store::qn
