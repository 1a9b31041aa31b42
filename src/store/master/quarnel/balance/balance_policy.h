// The balance pass: the master's periodic job that moves PG shards between
// vdisks. Within one pool at a time it moves shards from disks that hold more
// than their capacity share of the pool's shards to disks that hold fewer; on
// request it raises every pool's PG count to what its root supports now; and
// in its reliability mode it moves shards of a PG that share a host to other
// hosts. A pass only plans moves; it starts them through the PG registry
// (PGMgt::MigratePG, MigratePGMultipleDisks), whose migration machines carry
// them out, and checks each against the placement rules right before.
//
// Schedule: Init arms the first pass qn_check_balance_period ms later and the
// reliability switch-on every qn_check_improve_reliable ms; every pass arms
// the next (qn_pg_migration_interval ms later, or qn_check_balance_period ms
// after a pass whose pool needed no move). Timer events only hand the work to
// the update thread.
//
// Everything here runs on the update thread, one pass or command at a time,
// like every change of topology, disks, pools and PGs; there is no lock of
// its own. The operations are public so that the steps of a pass, and the
// console commands that tune it ("auto balance", "reliability improve"), can
// reach them; ToExcute is the pass.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "store/master/quarnel/balance/balance_records.h"
#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/placement/placement_env.h"

namespace dovex::orvo::store::qn {

struct Bucket;
class PGDistPolicyEngine;
class PGMgt;
class PoolManager;
class Topology;
struct PoolContext;

// The outcome of raising one pool's PG count (BalancePolicy::ExpandPool).
struct PoolExpansion {
  uint32_t expected = 0;   // the minimum PG count of the pool's root now
  uint32_t current = 0;    // the pool's PGs in the registry before
  bool attempted = false;  // current was below expected
  bool expanded = false;   // the new PGs were created and the count recorded
};

class BalancePolicy {
 public:
  struct Setup {
    MasterEnv env;                   // the schedule's timer and update thread
    PGMgt* pgs = nullptr;            // null: PGMgt::GetInstance()
    PoolManager* pools = nullptr;    // null: PoolManager::GetInstance()
    // The tree; null: the process's (TopologyWrapper::GetInstance().GetTopo()).
    std::shared_ptr<Topology> topology;
    // What the pass's placement engines are built on; empty:
    // PlacementEnv::Process(). Without a PG index an env gets the registry's;
    // with a seed, the engines get the seeds seed, seed + 1, ... in the order
    // they are made, so that a run of passes is reproducible and yet each
    // engine draws afresh.
    std::optional<PlacementEnv> placement;
  };

  // The process's, over MasterEnv::Process(), built on first use.
  static BalancePolicy& GetInstance();

  explicit BalancePolicy(Setup setup);
  virtual ~BalancePolicy();
  BalancePolicy(const BalancePolicy&) = delete;
  BalancePolicy& operator=(const BalancePolicy&) = delete;

  // ---- schedule (balance_schedule.cc) ----
  // Start-up, on the main thread: resets every member (max_migration_pg_
  // from qn_pg_migration_cnt), arms the first pass and the reliability tick.
  void Init();
  // One pass; always arms the next one.
  void ToExcute();
  void SetImproveReliSwitch(bool on) { improve_reliably_switch_ = on; }

  // ---- shared helpers (balance_helpers.cc) ----
  // Every PG of every pool is read-write (RW_W); true with no PGs.
  bool CheckPGStatus();
  // Makes the next pool of the rotation current (pool_strategy_infos_ not
  // empty): the first not yet in balanced_pools_, or, when every pool is
  // there, the first pool, starting a new cycle.
  void FindNextPool();
  // pg_migrations_ holds a move of the PG.
  bool IsExist(uint32_t pg_id) const;
  // Index of the first entry of `disk_id`; -1 when none.
  static int32_t FindDiskPositon(uint32_t disk_id, const std::vector<DiskPGInfo>& disks);
  // The first entry of `disk_id` has a diff of at least 100 (one whole shard).
  static bool IsDiskNeedMove(uint32_t disk_id, const std::vector<DiskPGInfo>& disks);
  static bool ExistDisk(uint32_t disk_id, const std::vector<uint32_t>& disks);
  // Erases the first occurrence; false, unchanged, when absent.
  static bool ExcludeDisk(uint32_t disk_id, std::vector<uint32_t>& disks);
  // "[3, 1]", "[]".
  static std::string DumpVector(const std::vector<uint32_t>& disks);

  // ---- census (balance_census.cc) ----
  // One PoolStrategyInfo per existing pool, pools 1 to 255; a pool whose
  // policy has no strategy group is left out, with a warning.
  void SetPoolInfomation();
  // The census of cur_pool_id_ into disk_pg_infos_: false when the pool's
  // root is missing or one of its disks is down (census left empty).
  bool SetDiskPGInfo();
  // Appends the eligible disks below `root` in walk order; sets *down_met
  // when a disk is down. Takes the topology's lock shared.
  void GetDisksInTopo(Bucket* root, std::vector<DiskPGInfo>& disks, bool* down_met);
  // expect_pgs, actual_pgs and diff of every entry, each pool's entries by
  // diff, largest first; false when a pool's census capacity is 0.
  bool CalculateDiskExpectPgs();
  uint32_t TotalPgs(uint8_t pool_id) const;
  uint64_t TotalCapatity(uint8_t pool_id) const;
  void PrintInfo(const std::vector<DiskPGInfo>& disks) const;
  // Per pool of pool_strategy_infos_ (entries already present are kept):
  // it folds and its root has more hosts than shard_num.
  void CheckHostCount(std::map<uint8_t, bool>& qualifies);

  // ---- choosing PGs to move (balance_moves.cc) ----
  void FindNeedToMovePG();
  // The ordinary moves of the pool, then possibly one folding move.
  void FindPGInPool(uint8_t pool_id, std::vector<DiskPGInfo>& disks);
  // Appends the PGs of `pg_list` in whose init set the disk holds a shard,
  // grouped by that shard's position, largest group first (ties: lower
  // position), list order within a group.
  void SortPGByPos(uint32_t disk_id, const std::vector<uint32_t>& pg_list,
                   std::vector<uint32_t>& sorted);
  // At most one folding move.
  void FindPGInFolding(uint8_t pool_id, std::vector<DiskPGInfo>& disks,
                       PGDistPolicyEngine* engine);

  // ---- choosing destinations (balance_destinations.cc) ----
  // One new disk per source for the PG, every one below its expected count;
  // a move of them all on success. The caller holds the topology's lock
  // shared (the folding scan).
  bool ChoiceMoreDisk(PGDistPolicyEngine* engine, uint32_t pg_id, std::vector<uint32_t> sources,
                      const std::vector<DiskPGInfo>& disks);
  // The reliability moves of the first pool of two_shard_in_host_.
  void FindDestDisk();

  // ---- expansion (balance_expand.cc) ----
  // Every pool of pool_strategy_infos_ below its root's minimum PG count is
  // raised to it; true when one was attempted.
  bool AllPoolToExpandPG();
  // Raises pool `pool_id`'s PG count to the minimum of its root now, when
  // below; nothing when there is no such pool (id 0 included).
  std::optional<PoolExpansion> ExpandPool(uint8_t pool_id);
  // The pool's root has no more buckets of its fault-domain type than
  // shard_num.
  bool IsNeedFold(uint8_t pool_id);

  // ---- reliability (balance_reliability.cc) ----
  void ImproveReliably();
  void CalcuatePGTwoShardInSameHost();

  // ---- state, for the console commands and tests ----
  uint32_t max_migration_pg() const { return max_migration_pg_; }
  void set_max_migration_pg(uint32_t count) { max_migration_pg_ = count; }
  bool is_expand() const { return is_expand_; }
  void set_is_expand(bool on) { is_expand_ = on; }
  bool balance_switch() const { return balance_switch_; }
  void set_balance_switch(bool on) { balance_switch_ = on; }
  bool improve_reliably_switch() const { return improve_reliably_switch_; }
  uint8_t cur_pool_id() const { return cur_pool_id_; }
  void set_cur_pool_id(uint8_t pool_id) { cur_pool_id_ = pool_id; }
  std::vector<uint8_t>& balanced_pools() { return balanced_pools_; }
  std::unordered_map<uint8_t, std::vector<DiskPGInfo>>& disk_pg_infos() { return disk_pg_infos_; }
  std::map<uint8_t, PoolStrategyInfo>& pool_strategy_infos() { return pool_strategy_infos_; }
  std::vector<PgMigration>& pg_migrations() { return pg_migrations_; }
  std::map<uint8_t, std::vector<TwoShardInHost>>& two_shard_in_host() { return two_shard_in_host_; }

 private:
  class OpenImproveSwitchTick;

  PGMgt& pgs();
  PoolManager& pools();
  Topology& topo();
  // A placement engine for the pool's root and strategy, Init'ed (an
  // engine refusing type 0 is a failed check).
  std::unique_ptr<PGDistPolicyEngine> NewEngine(PoolContext& pool);
  // Arms the next pass `msecs` from now.
  void ArmPass(uint32_t msecs);
  // Starts the planned moves in order (only those of one pair when
  // `single_pairs_only`), each once the placement rules allow it; a move
  // they refuse leaves pg_migrations_.
  void IssueMigrations(bool single_pairs_only);
  // The move fits the placement rules of its pool now; logs why not.
  bool MoveFitsPlacement(const PgMigration& migration,
                         std::map<uint8_t, std::unique_ptr<PGDistPolicyEngine>>& engines);
  bool PrintDebug() const;

  Setup setup_;
  uint64_t engines_made_ = 0;  // the seed's offset for the next engine

  // The census of the pool being balanced, by diff once computed.
  std::unordered_map<uint8_t, std::vector<DiskPGInfo>> disk_pg_infos_;
  // One record per existing pool; ascending pool id is the rotation's order.
  std::map<uint8_t, PoolStrategyInfo> pool_strategy_infos_;
  std::vector<PgMigration> pg_migrations_;  // the moves of this pass, in order
  uint32_t max_migration_pg_ = 10;          // a pass stops choosing at this many moves
  bool is_expand_ = false;                  // a PG-count expansion is requested
  bool balance_switch_ = true;
  // PGs still to separate, kept across passes; ascending pool id.
  std::map<uint8_t, std::vector<TwoShardInHost>> two_shard_in_host_;
  bool improve_reliably_switch_ = false;    // passes improve instead of balancing
  uint8_t cur_pool_id_ = 0;                 // 0: no pool chosen
  std::vector<uint8_t> balanced_pools_;     // finished in this cycle, in order
};

}  // namespace dovex::orvo::store::qn
