// The pool-list record: every pool in one master_etcd::PoolInfoList under
// kPoolListKey, and the start-up that rebuilds the registry from it.
#include <mutex>
#include <set>

#include "chunk_distribution_map.pb.h"
#include "master_etcd.pb.h"
#include "orvo_log.h"
#include "store/master/common/stored_record.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/topology/strategy_record.h"

namespace dovex::orvo::store::qn {
namespace {

// Reads the pool without locking, so the caller holds the pool's lock or passes a copy of its own.
// PoolFromRecord mirrors these fields: one added here and not there is lost at the next start-up.
void PoolToRecord(const PoolContext& pool, ::master_etcd::PoolInfermation* out) {
  out->set_name(pool.name_);
  out->set_pool_id(pool.pool_id_);
  out->set_pool_type(pool.pool_type_);
  out->set_total_pg_cnt(pool.total_pg_cnt_);
  out->set_available_pg_cnt(pool.available_pg_cnt_);
  out->set_chunk_size(pool.chunk_size_);
  out->set_topo_id(static_cast<uint32_t>(pool.topo_id_));
  out->set_default_policy_number(static_cast<uint32_t>(pool.policy_number_));
  out->set_version(pool.version_);
  for (const auto& [number, levels] : pool.pool_strategy_) {
    ::master_etcd::PStrategyGroup* group = out->add_strategy_group();
    group->set_number(static_cast<uint32_t>(number));
    for (const auto& [level, info] : levels) StrategyToRecord(info, group->add_strategy_infos());
  }
  out->set_comp_alg(static_cast<int32_t>(pool.comp_alg_));
  out->set_comp_uint_size(static_cast<int32_t>(pool.comp_uint_size_));
}

// A later strategy of the same level replaces an earlier one; the first
// group of a policy number wins.
std::unique_ptr<PoolContext> PoolFromRecord(const ::master_etcd::PoolInfermation& stored) {
  auto pool = std::make_unique<PoolContext>();
  pool->name_ = stored.name();
  // The cast keeps the low 8 bits: a stored id of 257 would become 1 here. PoolFault therefore
  // judges the id of the record, not the one of this context.
  pool->pool_id_ = static_cast<uint8_t>(stored.pool_id());
  pool->pool_type_ = stored.pool_type();
  pool->total_pg_cnt_ = stored.total_pg_cnt();
  pool->available_pg_cnt_ = stored.available_pg_cnt();
  pool->chunk_size_ = stored.chunk_size();
  pool->topo_id_ = static_cast<int32_t>(stored.topo_id());
  pool->policy_number_ = static_cast<int32_t>(stored.default_policy_number());
  pool->version_ = stored.version();
  pool->comp_alg_ = static_cast<uint32_t>(stored.comp_alg());
  pool->comp_uint_size_ = static_cast<uint32_t>(stored.comp_uint_size());
  // The record has no field for this flag, so a pool comes back from the store with no scrub under
  // way.
  pool->is_scrubing_ = false;
  for (const auto& group : stored.strategy_group()) {
    StrategyLevels levels;
    for (const auto& stored_info : group.strategy_infos()) {
      const StrategyInfo info = StrategyFromRecord(stored_info);
      levels[info.level] = info;
    }
    pool->pool_strategy_.emplace(static_cast<int32_t>(group.number()), std::move(levels));
  }
  return pool;
}

}  // namespace

// Encodes the registry with one pool replaced, added or left out, before memory holds that change.
// With pools 1, 2 and 3 in memory and `pool_id` 2, a `ctx` gives 1, 3 and then `ctx`; a null `ctx`
// gives 1 and 3, the list after a deletion. Returns 0, or -1 when serializing fails.
int PoolManager::EncodePoolInfo(const PoolContext* ctx, uint8_t pool_id, std::string* out) {
  out->clear();
  ::master_etcd::PoolInfoList list;
  for (uint32_t id = 1; id < QN_MAX_POOL_CNT; ++id) {
    // Held for one pool at a time, so the list is no snapshot across pools: a pool changed during
    // the walk shows up as it was when its turn came.
    std::shared_lock<std::shared_mutex> lock(pool_locks_[id]);
    if (pool_entries_[id] != nullptr && id != pool_id) {
      PoolToRecord(*pool_entries_[id], list.add_pool_list());
    }
  }
  if (ctx != nullptr) PoolToRecord(*ctx, list.add_pool_list());
  // Start-up refuses a list with a pool version above this number, so it has to cover the version
  // in `ctx` before the encoding begins.
  list.set_max_version(max_version_);
  if (!list.SerializeToString(out)) {
    QN_LOG(error) << "SerializeToString failed";
    return -1;
  }
  QN_LOG(debug) << "end";
  return 0;
}

// True means the write was handed to the guarded record together with `done`. False means the
// encoding failed before that: `done` is dropped without running, and the caller must report the
// end itself, as StartNextListWrite does.
bool PoolManager::SavePoolCfgInfoToDB(const PoolContext* ctx, uint8_t pool_id,
                                      RecordWriteDone done) {
  std::shared_ptr<const PoolContext> put;
  // A copy, because `fill` can run again after this call has returned, when the caller's context
  // may be changed or gone.
  if (ctx != nullptr) put = std::make_shared<const PoolContext>(*ctx);
  // The write's bytes as memory holds them now; the same again for a guard
  // failure over someone else's write.
  auto fill = [this, put, pool_id](RecordWrite* write) {
    std::string encoded;
    if (EncodePoolInfo(put.get(), pool_id, &encoded) != 0) return false;
    write->records = {{kPoolListKey, std::move(encoded)}};
    return true;
  };
  RecordWrite write;
  // The first encoding runs within the call, so a failure reaches the caller as false before
  // anything is sent.
  if (!fill(&write)) {
    QN_LOG(error) << "encode is fail";
    return false;
  }
  list_record_->Write(std::move(write), std::move(done), std::move(fill));
  return true;
}

// Reads the record without judging its content. When the read fails, neither the guarded record
// nor stored_list_revision_ is touched.
bool PoolManager::LoadPoolCfgInfoFromDB(std::string* value, std::string* error) {
  QN_LOG(debug) << "key=" << kPoolListKey;
  DBAnswer answer;
  if (!env_.store->LoadDataByKeyFromDB(kPoolListKey, value, error, &answer)) return false;
  list_record_->Loaded(answer.mod_revision);
  // Init tells a store without a pool list (revision 0) from one whose list is there by this
  // number, not by the value's length.
  stored_list_revision_ = answer.mod_revision;
  return true;
}

void PoolManager::AfterListStored(std::function<void()> task) {
  list_record_->AfterStored(std::move(task));
}

namespace {

// Why a pool of a stored list, as decoded, is not one this master writes
// (`seen_ids`, `seen_names`: those of the pools before it); "" when it is.
std::string PoolFault(const ::master_etcd::PoolInfermation& stored, const PoolContext& pool,
                      uint64_t max_version, std::set<uint32_t>* seen_ids,
                      std::set<std::string>* seen_names) {
  // Called once per pool in list order: the two sets grow with each call, which is how a second
  // use of an id or a name is noticed.
  const std::string which = "pool(" + std::to_string(stored.pool_id()) + ")";
  // Comes first because the id later indexes the pool arrays, which are walked from 1 to
  // QN_MAX_POOL_CNT - 1.
  if (stored.pool_id() == QN_INVALID_POOL_ID || stored.pool_id() >= QN_MAX_POOL_CNT) {
    return "holds pool id " + std::to_string(stored.pool_id()) + ", which names no pool";
  }
  if (!seen_ids->insert(stored.pool_id()).second) return "holds " + which + " twice";
  if (pool.name_.empty()) return "holds " + which + " without a name";
  if (!seen_names->insert(pool.name_).second) return "holds the name " + pool.name_ + " twice";
  if (pool.version_ == 0 || pool.version_ > max_version) {
    return "holds " + which + " of version " + std::to_string(pool.version_) +
           ", beyond the versions it handed out (" + std::to_string(max_version) + ")";
  }
  // Available PGs may lag behind the total but not pass it: 0 of 128 and 128 of 128 are accepted,
  // 129 of 128 is refused.
  if (pool.total_pg_cnt_ == 0 || pool.available_pg_cnt_ > pool.total_pg_cnt_) {
    return "holds " + which + " with " + std::to_string(pool.available_pg_cnt_) +
           " available PGs of a PG count of " + std::to_string(pool.total_pg_cnt_);
  }
  if (pool.chunk_size_ != kPoolChunkSize) {
    return "holds " + which + " of chunk size " + std::to_string(pool.chunk_size_) +
           ", not the " + std::to_string(kPoolChunkSize) + " of every pool";
  }
  if (pool.pool_type_ == ::store::TYPE_INVALID || !::store::PoolSLAType_IsValid(
                                                       static_cast<int>(pool.pool_type_))) {
    return "holds " + which + " of type " + std::to_string(pool.pool_type_) +
           ", which names no pool type";
  }
  // Its map is built from its policy's levels, 1 to n.
  const auto policy = pool.pool_strategy_.find(pool.policy_number_);
  bool levels_in_order = policy != pool.pool_strategy_.end() && !policy->second.empty();
  if (levels_in_order) {
    uint32_t expected = 1;
    // Relies on the levels being walked in ascending order. Levels 1 and 2 meet the expected 1 and
    // 2; levels 1 and 3 fail because 3 meets 2; a lone level 2 fails against 1. One mismatch keeps
    // the flag false for the rest of the walk.
    for (const auto& entry : policy->second) levels_in_order &= entry.first == expected++;
  }
  if (!levels_in_order) {
    return "holds " + which + " without the levels 1 to n of its policy " +
           std::to_string(pool.policy_number_);
  }
  return "";
}

}  // namespace

// Returns the first fault found, or "" with `list` decoded and ready for InstallPoolList. Nothing
// in the registry changes here, so a refused list leaves no pool half installed.
std::string PoolManager::StoredListFault(const std::string& value,
                                         ::master_etcd::PoolInfoList* list) {
  // Empty bytes are a valid protobuf message without fields, so an empty value gets its own answer
  // before decoding.
  if (value.empty()) return kEmptyNeverWritten;
  std::string wrong;
  if (!DecodeAsWritten(value, "pool list", list, &wrong)) return wrong;
  if (list->max_version() == 0) return "has handed out no pool version (max_version 0)";
  std::set<uint32_t> ids;
  std::set<std::string> names;
  for (const auto& stored : list->pool_list()) {
    wrong = PoolFault(stored, *PoolFromRecord(stored), list->max_version(), &ids, &names);
    if (!wrong.empty()) return wrong;
  }
  return "";
}

// The list must have passed StoredListFault, since the ids index the arrays without another check.
// Entries the list does not name are left alone, which is why Init empties the registry first.
void PoolManager::InstallPoolList(const ::master_etcd::PoolInfoList& list) {
  for (const auto& stored : list.pool_list()) {
    std::unique_ptr<PoolContext> pool = PoolFromRecord(stored);
    const uint8_t id = pool->pool_id_;
    std::unique_lock<std::shared_mutex> lock(pool_locks_[id]);
    pool_entries_[id] = std::move(pool);
  }
  max_version_ = list.max_version();
}

// Empties the registry, reads the list, checks it as a whole, installs it and then aligns the PG
// counts. On false the registry stays empty and `failure`, which may be null, receives the reason.
// SetLinks has to come first, or the counts are not compared with the PG registry.
bool PoolManager::Init(std::string* failure) {
  QN_LOG(info) << "start";
  for (uint32_t id = 1; id < QN_MAX_POOL_CNT; ++id) {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[id]);
    pool_entries_[id].reset();
  }
  std::string value;
  std::string error;
  if (!LoadPoolCfgInfoFromDB(&value, &error)) {
    QN_LOG(error) << "LoadPoolCfgInfoFromDB failed, error info: " << error;
    if (failure != nullptr) {
      *failure = std::string("the store failed the read of ") + kPoolListKey + ": " + error;
    }
    return false;
  }
  // An absent list is a valid start with no pools, while a list that is present but faulty stops
  // start-up below.
  if (stored_list_revision_ == 0) {
    QN_LOG(info) << "the store holds no pool list (" << kPoolListKey << "): no pools";
  } else {
    // A list that is not one this master writes would take every pool it
    // does not name for a deleted one: start-up stops rather than drop
    // their maps and PGs.
    ::master_etcd::PoolInfoList list;
    const std::string wrong = StoredListFault(value, &list);
    if (!wrong.empty()) {
      if (failure != nullptr) *failure = RecordFaultLine(kPoolListKey, wrong, kPutBackACopy);
      return false;
    }
    InstallPoolList(list);
  }
  CheckAvailPgCnt();
  QN_LOG(info) << " success, max_version= " << max_version_;
  return true;
}

// Lifts a pool's available count to what the PG registry holds and does not lower it: a record of
// 128 with 256 PGs held becomes 256, with 64 held it stays 128. The change is made in memory; the
// store sees it with the next list write.
void PoolManager::CheckAvailPgCnt() {
  for (uint32_t id = 1; id < QN_MAX_POOL_CNT; ++id) {
    std::unique_lock<std::shared_mutex> lock(pool_locks_[id]);
    PoolContext* pool = pool_entries_[id].get();
    // Without a registered PG registry there is nothing to compare with, and the stored counts
    // stand.
    if (pool == nullptr || pgs_ == nullptr) continue;
    const uint32_t current = pgs_->GetCurAvailPGCnt(static_cast<uint8_t>(id));
    if (current > pool->available_pg_cnt_) {
      QN_LOG(warning) << " pg_current_cnt=" << current
                      << ", pool_pg_cnt=" << pool->available_pg_cnt_;
      pool->available_pg_cnt_ = current;
    }
  }
}

}  // namespace dovex::orvo::store::qn
