// Whether a pool's map leaves the store room to grow. A pool's map is one
// record; the recovery and migration shards a failure adds make it larger
// later, when refusing it is no longer an option. So a map may take at most
// half of what the store takes when its PGs are created.
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "chunk_distribution_map.pb.h"
#include "common/configs.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/pg_id.h"
#include "store/stored_fsm_states.h"

namespace dovex::orvo::store::qn {
namespace {

// A tag and a length prefix per length-delimited field, at most.
constexpr uint64_t kFieldOverhead = 6;

// Shards per PG of the pool's policy: the product over its levels.
uint32_t ShardsPerPG(const PoolContext& pool) {
  const auto policy = pool.pool_strategy_.find(pool.policy_number_);
  if (policy == pool.pool_strategy_.end() || policy->second.empty()) return 0;
  uint32_t count = 1;
  for (const auto& [level, info] : policy->second) count *= uint32_t{info.data_num} + info.crc_num;
  return count;
}

// The stored form of a new PG of `index`, as large as any new PG of the pool
// can be: every vdisk id at its longest.
::store::DBPGInfo NewPGForm(const PoolContext& pool, uint32_t index, uint32_t shards) {
  ::store::DBPGInfo pg;
  pg.set_pg_id(MakePGId(pool.pool_id_, index));
  pg.set_pg_gen(1);
  pg.set_cur_protect_idx(static_cast<uint32_t>(pool.policy_number_));
  pg.set_new_protect_idx(static_cast<uint32_t>(pool.policy_number_));
  for (int machine = 0; machine < 4; ++machine) pg.add_pg_fsm_table(0);
  for (uint32_t pos = 0; pos < shards; ++pos) {
    ::store::DBShardInfo* shard = pg.add_init_set();
    shard->set_vdisk_id(UINT32_MAX);
    shard->set_shard_fsm(kInitShardUped);
    shard->set_shard_pos(pos);
    shard->set_protect_idx(static_cast<uint32_t>(pool.policy_number_));
    shard->set_pg_gen(1);
    shard->set_shard_gen(1);
  }
  return pg;
}

}  // namespace

uint64_t CDMapMgt::StoreTakesBytes() const {
  const int configured =
      MasterConfig::GetInstance().Get(&common::Configs::qn_db_max_request_bytes);
  return configured > 0 ? static_cast<uint64_t>(configured) : 0;
}

bool CDMapMgt::MapRefusedAsTooLarge(uint8_t pool_id) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  return refused_bytes_[pool_id] != 0;
}

std::string CDMapMgt::MapTooLargeRefusal(uint8_t pool_id) {
  uint64_t refused = 0;
  {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
    refused = refused_bytes_[pool_id];
  }
  if (refused == 0) return "";
  return "the store refused the pool's map of " + std::to_string(refused) +
         " bytes as too large, below the " + std::to_string(StoreTakesBytes()) +
         " bytes qn_db_max_request_bytes expects (etcd --max-request-bytes)";
}

std::string CDMapMgt::MapRoomRefusal(const PoolContext& pool, uint32_t pg_cnt) {
  const uint64_t takes = StoreTakesBytes();
  const uint32_t held = pgs_ == nullptr ? 0 : pgs_->GetCurAvailPGCnt(pool.pool_id_);
  // The pool description and the version: small beside the PGs.
  uint64_t bytes = 256;
  ::store::DBPGInfo form;
  for (uint32_t index = 0; index < held && index < pg_cnt; ++index) {
    form.Clear();
    if (pgs_->GetDBPGInfo(MakePGId(pool.pool_id_, index), &form)) {
      bytes += form.ByteSizeLong() + kFieldOverhead;
    }
  }
  if (pg_cnt > held) {
    const uint64_t per_pg =
        NewPGForm(pool, pg_cnt - 1, ShardsPerPG(pool)).ByteSizeLong() + kFieldOverhead;
    bytes += per_pg * (pg_cnt - held);
  }
  if (bytes <= takes / 2) return "";
  return "the pool's map of " + std::to_string(pg_cnt) + " PGs takes about " +
         std::to_string(bytes) + " bytes, more than half of the " + std::to_string(takes) +
         " bytes the store takes per record (qn_db_max_request_bytes): no room for the "
         "recovery and migration shards it gains";
}

}  // namespace dovex::orvo::store::qn
