// The schedule of the balance pass and the order of the steps of one pass:
// the PG-status gate, reliability improvement when its mode is on, else the
// census of the current pool, the choice of moves, and either the moves
// (the pool stays current) or, when it needs none or the placement rules
// refuse every one, the optional expansion and the next pool of the
// rotation after a longer pause.
#include "common/context.h"
#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/balance/balance_policy.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/placement/pg_dist_policy_engine.h"
#include "store/master/quarnel/pool/pool_context.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::store::qn {
namespace {

template <class T>
T Option(T common::Configs::*member) {
  return MasterConfig::GetInstance().Get(member);
}

// Every delay goes to the timer as a 32-bit count of milliseconds.
uint32_t Millis(int64_t value) { return static_cast<uint32_t>(value); }

}  // namespace

// The timer event that turns reliability improvement on, once per
// qn_check_improve_reliable for the life of the process. On the timer
// thread it only hands the switch to the update thread and arms the next.
class BalancePolicy::OpenImproveSwitchTick : public Context {
 public:
  explicit OpenImproveSwitchTick(BalancePolicy* policy) : policy_(policy) {}

  static void Arm(BalancePolicy* policy, uint32_t msecs) {
    auto tick = std::make_shared<OpenImproveSwitchTick>(policy);
    policy->setup_.env.timer->AddEventAfter(msecs, [tick] { tick->Finish(0); });
  }

  void Finish(int /*r*/) override {
    BalancePolicy* policy = policy_;
    policy->setup_.env.update->Submit([policy] { policy->SetImproveReliSwitch(true); });
    Arm(policy, Millis(Option(&common::Configs::qn_check_improve_reliable)));
  }

 private:
  BalancePolicy* policy_;
};

bool BalancePolicy::PrintDebug() const {
  return Option(&common::Configs::qn_pg_migration_print_debug);
}

void BalancePolicy::Init() {
  disk_pg_infos_.clear();
  pool_strategy_infos_.clear();
  pg_migrations_.clear();
  max_migration_pg_ = static_cast<uint32_t>(Option(&common::Configs::qn_pg_migration_cnt));
  is_expand_ = false;
  balance_switch_ = true;
  two_shard_in_host_.clear();
  improve_reliably_switch_ = false;
  cur_pool_id_ = 0;
  balanced_pools_.clear();
  ArmPass(Millis(Option(&common::Configs::qn_check_balance_period)));
  OpenImproveSwitchTick::Arm(this, Millis(Option(&common::Configs::qn_check_improve_reliable)));
  QN_LOG(info) << "balance policy init over";
}

void BalancePolicy::ArmPass(uint32_t msecs) {
  setup_.env.timer->AddEventAfter(msecs, [this] {
    // A stopped or deposed master's schedule ends here.
    setup_.env.update->Submit([this] { ToExcute(); });
  });
}

void BalancePolicy::ToExcute() {
  QN_LOG(info) << " StartToExcute, is_expand=" << is_expand_
               << ", max_migration_pg=" << max_migration_pg_ << ", switch=" << balance_switch_
               << ", improve_reliably_switch=" << improve_reliably_switch_;
  uint32_t delay = Millis(Option(&common::Configs::qn_pg_migration_interval));
  pg_migrations_.clear();
  disk_pg_infos_.clear();
  pool_strategy_infos_.clear();

  if (!CheckPGStatus()) {
    QN_LOG(info) << "exist pg status is abnormal.";
  } else if (improve_reliably_switch_) {
    ImproveReliably();
  } else if (!balance_switch_) {
    QN_LOG(info) << "balance switch=off.";
  } else {
    SetPoolInfomation();
    if (pool_strategy_infos_.empty()) {
      QN_LOG(info) << "not find pool";
    } else {
      if (pool_strategy_infos_.count(cur_pool_id_) == 0) FindNextPool();
      if (!SetDiskPGInfo()) {
        QN_LOG(error) << "get disk and pg info failed";
      } else if (!CalculateDiskExpectPgs()) {
        QN_LOG(error) << "calculate failed";
      } else {
        FindNeedToMovePG();
        if (PrintDebug()) {
          for (const auto& [pool_id, disks] : disk_pg_infos_) {
            QN_LOG(info) << "poolid=" << unsigned{pool_id};
            PrintInfo(disks);
          }
        }
        // Moves the placement rules refuse leave the plan: a pool whose
        // every move is refused has its turn end like a balanced one.
        if (!pg_migrations_.empty()) IssueMigrations(/*single_pairs_only=*/false);
        if (pg_migrations_.empty()) {
          QN_LOG(info) << "no need to migration, is_expand=" << is_expand_;
          if (is_expand_) {
            AllPoolToExpandPG();
            is_expand_ = false;
          }
          delay = Millis(Option(&common::Configs::qn_check_balance_period));
          balanced_pools_.push_back(cur_pool_id_);
          cur_pool_id_ = 0;
        }
      }
    }
  }
  ArmPass(delay);
}

void BalancePolicy::IssueMigrations(bool single_pairs_only) {
  std::map<uint8_t, std::unique_ptr<PGDistPolicyEngine>> engines;
  for (auto it = pg_migrations_.begin(); it != pg_migrations_.end();) {
    const PgMigration& migration = *it;
    const size_t pairs = migration.src_dst_disks_map.size();
    if (single_pairs_only && pairs != 1) {
      ++it;
      continue;
    }
    QN_LOG(info) << "migration " << migration;
    if (pairs != 0 && !MoveFitsPlacement(migration, engines)) {
      it = pg_migrations_.erase(it);
      continue;
    }
    std::string reply;
    if (pairs == 1) {
      const auto& [source, destination] = *migration.src_dst_disks_map.begin();
      pgs().MigratePG(migration.pgid, source, destination, reply);
    } else if (pairs > 1) {
      pgs().MigratePGMultipleDisks(migration.pgid, migration.src_dst_disks_map, reply);
    }
    ++it;
  }
}

bool BalancePolicy::MoveFitsPlacement(
    const PgMigration& migration, std::map<uint8_t, std::unique_ptr<PGDistPolicyEngine>>& engines) {
  const PGInfo* pg = pgs().GetPGInfoByPGId(migration.pgid);
  if (pg == nullptr) return true;  // the registry refuses it with its own reason
  const auto pool_id = static_cast<uint8_t>(migration.pgid >> 24);
  auto engine = engines.find(pool_id);
  if (engine == engines.end()) {
    PoolContext pool;
    if (!pools().GetPoolContextByPoolId(pool_id, &pool)) return true;
    engine = engines.emplace(pool_id, NewEngine(pool)).first;
  }
  const std::vector<uint32_t> staying = pg->VdisksStaying(migration.src_dst_disks_map);
  std::vector<uint32_t> destinations;
  for (const auto& [source, destination] : migration.src_dst_disks_map) {
    destinations.push_back(destination);
  }
  std::string why;
  if (engine->second->CheckDestinations(staying, destinations, &why)) return true;
  QN_LOG(warning) << "migration " << migration << "refused by the placement rules: " << why;
  return false;
}

}  // namespace dovex::orvo::store::qn
