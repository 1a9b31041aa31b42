/*
 * Small helpers shared by the code that drives the PG machines. Some turn the engine's untyped
 * argument into a PG and a PG into its registry, and read shard states through the shard handlers.
 * Others judge a PG's positions from those states. The rest send a PG command and bring its
 * completion back to the registry's thread through Post, or map vdisks to their hosts under the
 * topology's shared lock.
 */
#include "store/master/quarnel/pg_management/detail/pg_machine_support.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/shard_fsm.h"
#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/topology.h"

namespace dovex::orvo::store::qn {

// The cast cannot check the type: `arg` must have been a PGInfo* when it became void*.
PGInfo& MachinePG(void* arg) {
  ORVO_ASSERT(nullptr != arg);
  return *static_cast<PGInfo*>(arg);
}

PGMgt& RegistryOf(const PGInfo& pg) {
  PGMgt* registry = RegistryOfPG(pg);
  ORVO_ASSERT(nullptr != registry);
  return *registry;
}

int32_t InitShardState(const ShardInfo& shard) {
  return InitShardFsmHandler::GetInstance().ShardInfoStateGet(const_cast<ShardInfo*>(&shard));
}

// Takes the seal off a state: ISS_DWSL (5) becomes ISS_DOWN (1). An up shard becomes ISS_UPIG,
// behind, and not ISS_UPED. Unsealed states pass through, so a second call changes nothing.
int32_t SealOutrunByWrites(int32_t state) {
  switch (state) {
    case ISS_UPSL: return ISS_UPIG;
    case ISS_DWSL: return ISS_DOWN;
    case ISS_DDSL: return ISS_DEAD;
    default: return state;
  }
}

// With three init shards and the one at position 1 in ISS_DOWN, the result is true, unless a
// recovery shard in RSS_UPRD has position 1. Positions at or beyond the init set's size are
// skipped in both passes; an empty init set gives false.
bool HoldsPositionLostMeanwhile(const PGInfo& pg) {
  std::vector<bool> held(pg.init_set.size());
  for (const auto& entry : pg.recovery_set) {
    const ShardInfo& shard = *entry.second;
    if (shard.shard_fsm == RSS_UPRD && shard.shard_pos < held.size()) held[shard.shard_pos] = true;
  }
  for (const auto& entry : pg.init_set) {
    const ShardInfo& shard = *entry.second;
    if (shard.shard_pos >= held.size() || held[shard.shard_pos]) continue;
    switch (InitShardState(shard)) {
      case ISS_DOWN:
      case ISS_DWSL:
      case ISS_DEAD:
      case ISS_DDSL:
      case ISS_UPIG: return true;
      default: break;
    }
  }
  return false;
}

int32_t RecoveryShardState(const ShardInfo& shard) {
  return RecoverShardFsmHandler::GetInstance().ShardInfoStateGet(const_cast<ShardInfo*>(&shard));
}

int32_t MigrationShardState(const ShardInfo& shard) {
  return MigrationShardFsmHandler::GetInstance().ShardInfoStateGet(
      const_cast<ShardInfo*>(&shard));
}

PGCommandCallback OnUpdateThread(PGMgt& registry, CompletionWork work) {
  PGMgt* target = &registry;
  return [target, work = std::move(work)](bool is_discard, int ret, SafePGInfo& pg) {
    // The task runs after the callback may have returned, so it takes the PG by value; the
    // registry is held by plain pointer and must outlive the task.
    target->Post([work, is_discard, ret, copy = pg] { work(is_discard, ret, copy); });
  };
}

void SendPGCommand(PGMgt& registry, PGCommandRequest request, const char* what,
                   const SafePGInfo& copy, PGCommandCallback cb) {
  PGCommandLayer* commands = registry.commands();
  if (commands != nullptr) {
    (commands->*request)(copy, std::move(cb));
    return;
  }
  ORVO_LOG_LIMIT(::dovex::orvo::quarnel_logger, error, 60, 1)
      << "No PG command layer: " << what << " of pg " << PGIDFormatter(copy.pg_id)
      << " fails.";
  // The callback wants a non-const PG, hence the local copy. It runs here, before SendPGCommand
  // returns, so a caller still gets its completion.
  SafePGInfo failed = copy;
  if (cb) cb(false, kPGCommandFailed, failed);
}

bool HostsOfVdisks(Topology& topo, const std::vector<uint32_t>& vdisks,
                   std::vector<uint32_t>* hosts, uint32_t* missing) {
  for (uint32_t vdisk : vdisks) {
    // Locked anew for each vdisk, so the topology can change between two of them. On a missing
    // vdisk, hosts already found stay in `hosts`.
    std::shared_lock<std::shared_mutex> lock(topo.rwlock());
    Disk* disk = topo.GetBucketByDiskIdNotSafe(vdisk);
    if (disk == nullptr) {
      *missing = vdisk;
      return false;
    }
    Bucket* host_bucket = topo.GetAncestorsBucketByTypeNotSafe(kBucketHost, disk);
    ORVO_ASSERT(host_bucket != nullptr);
    if (std::find(hosts->begin(), hosts->end(), host_bucket->id) == hosts->end()) {
      hosts->push_back(host_bucket->id);
    }
  }
  return true;
}

}  // namespace dovex::orvo::store::qn
