/*
 * Holds the pools in an array indexed by pool id, each entry guarded by its own shared lock, and
 * answers lookups from it. Changes to the stored pool list go through a queue with one write in
 * flight: WritePoolList appends, StartNextListWrite sends the front one, and its answer passes
 * through FinishListWrite to the caller's continuation and then starts the next. The queue has no
 * lock of its own, so its calls belong on the update thread, where the answers arrive. SetLinks
 * must run before maps are published.
 */
#include "store/master/quarnel/pool/pool_manager.h"

#include <mutex>
#include <utility>

#include "chunk_distribution_map.pb.h"
#include "orvo_log.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "store/schema_enum_text.h"

namespace dovex::orvo::store::qn {

// The result points into `options` and lasts no longer than that entry, so a caller that keeps it
// must keep the map too.
const std::string* FindOption(const PoolOptions& options, const char* key) {
  const auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

PoolManager& PoolManager::GetInstance() {
  // The null topology makes topology() fall back to the process-wide TopologyWrapper.
  static PoolManager instance(Setup{MasterEnv::Process(), nullptr});
  return instance;
}

PoolManager::PoolManager(const Setup& setup) : env_(setup.env), topology_(setup.topology) {
  auto executors = GuardedRecord::Executors::Through(std::make_shared<const MasterEnv>(env_));
  // A rewrite takes the pools as they are then.
  auto fill = [this](RecordWrite* write) {
    std::string value;
    // No replacement and an id that names no pool: the registry is encoded exactly as it stands.
    if (EncodePoolInfo(nullptr, QN_INVALID_POOL_ID, &value) != 0) return false;
    write->records = {{kPoolListKey, std::move(value)}};
    return true;
  };
  list_record_ = std::make_shared<GuardedRecord>(kPoolListKey, "pool list", env_.store,
                                                 std::move(fill), std::move(executors));
}

void PoolManager::SetLinks(PoolMapPublisher* maps, PGRegistryLink* pgs) {
  maps_ = maps;
  pgs_ = pgs;
}

TopologyWrapper& PoolManager::topology() {
  return topology_ != nullptr ? *topology_ : TopologyWrapper::GetInstance();
}

bool PoolManager::Post(std::function<void()> task) {
  return env_.update->Submit(std::move(task), [](QuarnelUpdate::Refusal why) {
    QN_LOG(error) << "pool task dropped: the update thread is " << RefusalName(why);
  });
}

void PoolManager::PublishThenAnswer(const PoolContext& pool, std::function<void()> answer) {
  maps_->NotifyChangeWithPoolASync(pool, nullptr, [this, answer = std::move(answer)](void*, bool) {
    // The callback may run on the store client's completion thread, so the answer is moved to the
    // update thread. Post receives a copy, which leaves `answer` usable here when the task is
    // refused. The publication's result is ignored: the answer goes out either way.
    if (!Post(answer)) answer();
  });
}

// ---- lookups ----

uint8_t PoolManager::IsExistPool(const std::string& name) {
  for (uint32_t id = 1; id < QN_MAX_POOL_CNT; ++id) {
    std::shared_lock<std::shared_mutex> lock(pool_locks_[id]);
    if (pool_entries_[id] != nullptr && pool_entries_[id]->name_ == name) {
      return static_cast<uint8_t>(id);
    }
  }
  // Doubles as "not found". A hit is a snapshot, since the lock is released on return and the pool
  // may go right after.
  return QN_INVALID_POOL_ID;
}

bool PoolManager::IsExistPool(uint8_t pool_id) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  return pool_entries_[pool_id] != nullptr;
}

bool PoolManager::HoldsPool(uint8_t pool_id, uint64_t version) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  // The version tells a pool from a later one under the same id, and from itself after a change
  // that gave it a new version.
  return pool_entries_[pool_id] != nullptr && pool_entries_[pool_id]->version_ == version;
}

bool PoolManager::GetPoolContextByPoolId(uint8_t pool_id, PoolContext* pool_entry) {
  ORVO_ASSERT(QN_INVALID_POOL_ID != pool_id);
  ORVO_ASSERT(pool_entry != nullptr);
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  if (pool_entries_[pool_id] == nullptr) return false;
  *pool_entry = *pool_entries_[pool_id];
  return true;
}

bool PoolManager::GetPoolSomeInfoByPoolId(uint8_t pool_id, std::string* name, uint64_t* version,
                                          uint32_t* data_num_product) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  const PoolContext* pool = pool_entries_[pool_id].get();
  if (pool == nullptr) return false;
  *name = pool->name_;
  *version = pool->version_;
  // Levels multiply: data_num 4 on level 1 and 2 on level 2 give 8. A pool whose policy number has
  // no group yields 1.
  uint32_t product = 1;
  const auto policy = pool->pool_strategy_.find(pool->policy_number_);
  if (policy != pool->pool_strategy_.end()) {
    for (const auto& [level, info] : policy->second) product *= info.data_num;
  }
  *data_num_product = product;
  return true;
}

bool PoolManager::GetAvailPgCnt(uint8_t pool_id, uint32_t* count) {
  std::shared_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  const PoolContext* pool = pool_entries_[pool_id].get();
  if (pool == nullptr) return false;
  *count = pool->available_pg_cnt_;
  return true;
}

// Searches upwards from max_poolid_ + 1, then wraps: with max_poolid_ 5 it tries 6 and up, then 1
// to 5. Nothing is reserved, so a second call before the pool is installed can return the same id.
// Runs where the PG registry may be called, on the update thread. QN_INVALID_POOL_ID means no id
// is free.
uint8_t PoolManager::GetNotUsedPoolId() {
  // A map kept without its pool (a creation whose pool list never landed)
  // keeps its id, and its PGs, until it is swept; so does a deleted pool's
  // map until the store holds it no more: a new pool's map never meets a
  // write or removal of the old one's.
  auto free_id = [this](uint32_t id) {
    const auto pool_id = static_cast<uint8_t>(id);
    if (pgs_ != nullptr && pgs_->GetCurAvailPGCnt(pool_id) != 0) return false;
    if (maps_ != nullptr && maps_->HoldsMap(pool_id)) return false;
    std::shared_lock<std::shared_mutex> lock(pool_locks_[id]);
    return pool_entries_[id] == nullptr;
  };
  for (uint32_t id = max_poolid_ + 1; id < QN_MAX_POOL_CNT; ++id) {
    if (free_id(id)) return static_cast<uint8_t>(id);
  }
  ORVO_ASSERT(max_poolid_ < QN_MAX_POOL_CNT);
  for (uint32_t id = 1; id <= max_poolid_; ++id) {
    if (free_id(id)) return static_cast<uint8_t>(id);
  }
  return QN_INVALID_POOL_ID;
}

bool PoolManager::SLATypeToEnum(const std::string& text, ::store::PoolSLAType* type) {
  const ::store::PoolSLAType sla = Str2TopoSla(text);
  if (sla == ::store::TYPE_INVALID) return false;
  *type = sla;
  return true;
}

// ---- setters ----

void PoolManager::SetAvailPgCnt(uint8_t pool_id, uint32_t count) {
  std::unique_lock<std::shared_mutex> lock(pool_locks_[pool_id]);
  // Changes memory alone; the stored list follows with its next write. An id without a pool is
  // ignored.
  if (pool_entries_[pool_id] != nullptr) pool_entries_[pool_id]->available_pg_cnt_ = count;
}

void PoolManager::SetMaxPoolidDebug(uint32_t value) {
  // The bound keeps the assertion in GetNotUsedPoolId true; a larger value is ignored.
  if (value < QN_MAX_POOL_CNT) max_poolid_ = value;
}

// ---- one pool-list write at a time ----

void PoolManager::WritePoolList(PendingListWrite write) {
  list_writes_.push_back(std::move(write));
  // With a write in flight the new one just waits, and the answer to the current one starts it.
  if (!list_write_in_flight_) StartNextListWrite();
}

void PoolManager::StartNextListWrite() {
  // The flag is checked again each round because a continuation may itself queue a write and
  // thereby start one.
  while (!list_write_in_flight_ && !list_writes_.empty()) {
    PendingListWrite& write = list_writes_.front();
    // The pool was removed or got another version while the write waited, so the write ends here
    // without reaching the store.
    if (write.needs_version && !HoldsPool(write.left_out, *write.needs_version)) {
      FinishListWrite(ListWrite::kPoolGone, "");
      continue;
    }
    // Builds the pool's new form now, on top of what earlier writes in the queue have installed.
    if (write.refresh) write.put = write.refresh();
    // Set before the call: FinishListWrite clears it, and setting it after an early answer would
    // block the queue for good.
    list_write_in_flight_ = true;
    // The record's answers come on the update thread already.
    const bool issued = SavePoolCfgInfoToDB(
        write.put.get(), write.left_out, [this](const RecordWriteResult& result) {
          const ListWrite outcome = result.stored    ? ListWrite::kWritten
                                    : result.unknown ? ListWrite::kUnanswered
                                                     : ListWrite::kStoreFailed;
          FinishListWrite(outcome, result.error);
          StartNextListWrite();
        });
    // No answer will come for a write that was not issued, so it is ended here and the loop takes
    // the next.
    if (!issued) FinishListWrite(ListWrite::kEncodeFailed, "");
  }
}

// The continuation installs its change before the next write is encoded.
void PoolManager::FinishListWrite(ListWrite outcome, const std::string& error) {
  // Taken off the queue and the flag cleared before `done` runs, so that `done` can call
  // WritePoolList itself.
  PendingListWrite write = std::move(list_writes_.front());
  list_writes_.pop_front();
  list_write_in_flight_ = false;
  write.done(outcome, error);
}

}  // namespace dovex::orvo::store::qn
