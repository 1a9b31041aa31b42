/*
 * Runs one copy of a PG's data from request to completion. RunDataCopy ends the PG's earlier wait,
 * resolves destination and source hosts, asks the throttle for bandwidth and sends the command
 * with a snapshot of the PG. The callback posts the outcome to the update thread, where
 * DataCopyCompletion returns the same charge, wakes waiters and raises shard and PG events. Stops
 * before admission hold no bandwidth, so only the completion gives any back.
 */
#include "store/master/quarnel/pg_management/detail/data_copy.h"

#include <utility>

#include "common/configs.h"
#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/recovery_throttle.h"

namespace dovex::orvo::store::qn {
namespace {

// The bandwidth one command holds from its admission until its completion
// gives it back.
struct BandwidthCharge {
  // Each list names a host once, but a host that is both source and destination is in both.
  std::vector<uint32_t> src_hosts;
  std::vector<uint32_t> dst_hosts;
  uint32_t pg_id = 0;
  uint32_t bw = 0;  // MB/s
};

// Any number other than the init and recovery machines' selects the migration set.
const SafeShardMap& CopySet(const SafePGInfo& copy, uint32_t shard_machine) {
  switch (shard_machine) {
    case kInitShardFSM: return copy.init_set;
    case kRecoveryShardFSM: return copy.recovery_set;
    default: return copy.migration_set;
  }
}

bool Apply(PGMgt& registry, const BandwidthCharge& charge) {
  RecoveryThrottle* throttle = registry.recovery_throttle();
  // Refusal without a throttle puts the PG in line, where Wake can't help either, so its delayed
  // retry brings it back.
  if (throttle == nullptr) {
    ORVO_LOG_LIMIT(::dovex::orvo::quarnel_logger, error, 60, 1)
        << "No recovery throttle: no recovery bandwidth is admitted.";
    return false;
  }
  return throttle->ThrottleApply(charge.src_hosts, charge.dst_hosts, charge.bw);
}

void Return(PGMgt& registry, const BandwidthCharge& charge) {
  // Only an admitted charge exists, so the account that admitted it is here
  // unless start-up's wiring changed since.
  RecoveryThrottle* throttle = registry.recovery_throttle();
  if (throttle == nullptr) {
    QN_LOG(error) << "pg " << PGIDFormatter(charge.pg_id) << ": no recovery throttle to give "
                  << charge.bw << "MB/s back to.";
    return;
  }
  throttle->ThrottleReturn(charge.src_hosts, charge.dst_hosts, charge.bw);
}

void DataCopyCompletion(const DataCopyKind& kind, PGMgt& registry, const BandwidthCharge& charge,
                        bool is_discard, int ret, const SafePGInfo& copy) {
  // Comes before the PG lookup, so a deleted pool or a replaced command still gives its bandwidth
  // back.
  Return(registry, charge);
  CopyWaits& waits = registry.copy_waits();
  waits.Wake();
  const CopyWaits::Key wait{charge.pg_id, kind.machine, kind.finished};
  PGInfo* pg = registry.GetPGInfoByPGId(charge.pg_id);
  if (pg == nullptr) {
    QN_LOG(info) << copy << ", pool is deleted.";
    return;
  }
  PoolEventCollect& events = registry.events();
  if (is_discard && !kind.discard_is_failure) {
    QN_LOG(info) << "pginfo(" << *pg << "), safe_pg_info(" << copy
                 << "), is_discard: " << int(is_discard) << ",ret: " << ret << ".";
    // Another machine's command (a migration's seal retry) replaced it: the
    // machine, still waiting for this end, gets it later and copies again.
    PGFsmHandler* machine = PGHandlerOfEventMachine(kind.machine);
    // If the machine has moved on, it no longer takes this event and no retry is armed.
    if (machine != nullptr && machine->PGFsmCanEventBeHandled(pg, kind.finished)) {
      waits.RetryLater(wait);
    }
    return;
  }
  // A changed generation fails the copy even at ret 0: sent at pg_gen 7 and finished at 8, it no
  // longer matches the PG.
  if (is_discard || ret != 0 || pg->pg_gen != copy.pg_gen) {
    QN_LOG(info) << kind.failure_prefix << "pginfo(" << *pg << "), safe_pg_info(" << copy
                 << "), is_discard: " << int(is_discard) << ",ret: " << ret << ".";
    if (kind.failed_shards == DataCopyKind::kMovingShardsFailed) {
      // The snapshot tells which shards this command was moving; the PG's own set may have changed
      // since.
      for (const auto& [vdisk, shard] : CopySet(copy, kind.shard_machine)) {
        if (shard.shard_fsm == kind.moving_state) {
          events.PoolShardExternEventNotify(copy.pg_id, vdisk, int32_t(kind.shard_machine),
                                            kind.dead_event);
        }
      }
    } else if (kind.failed_shards == DataCopyKind::kEveryShardFailed) {
      // Here the set is read from the PG as it stands now, so shards added since the send are told
      // too.
      for (const auto& entry : *pg->ShardSet(kind.shard_machine)) {
        events.PoolShardExternEventNotify(pg->pg_id, entry.first, int32_t(kind.shard_machine),
                                          kind.dead_event);
      }
    }
    if (kind.failure_finishes_later) {
      waits.RetryLater(wait);
    } else {
      events.PoolPGExternEventNotify(*pg, kind.machine, kind.finished);
    }
    return;
  }
  QN_LOG(info) << "safe_pg_info(" << copy << kind.success_line;
  for (const auto& [vdisk, shard] : CopySet(copy, kind.shard_machine)) {
    if (shard.shard_fsm == kind.moving_state) {
      events.PoolShardExternEventNotify(copy.pg_id, vdisk, int32_t(kind.shard_machine),
                                        kind.success_event);
    }
  }
  events.PoolPGExternEventNotify(*pg, kind.machine, kind.finished);
}

}  // namespace

// `kind` is kept by address in the callback, so it must outlive the command.
void RunDataCopy(const DataCopyKind& kind, PGInfo& pg) {
  QN_LOG(debug) << pg << ", start.";
  PGMgt& registry = RegistryOf(pg);
  PoolEventCollect& events = registry.events();
  // Asking again ends the PG's wait to be tried again; a PG woken for this
  // turn that takes no bandwidth leaves its room to the next waiters.
  CopyWaits& waits = registry.copy_waits();
  const CopyWaits::Key wait{pg.pg_id, kind.machine, kind.finished};
  const CopyWaits::Place place = waits.Leave(wait);
  // Leave has already taken back this PG's promise, so Wake can offer that room to others.
  auto finish_now = [&] {
    events.PoolPGExternEventNotify(pg, kind.machine, kind.finished);
    if (place.woken) waits.Wake();
  };

  SafePGInfo copy(pg);
  std::vector<uint32_t> destinations;
  kind.destinations(copy, destinations);
  if (destinations.empty()) {
    finish_now();
    if (kind.no_destination_names_copy) {
      QN_LOG(info) << copy << kind.no_destination;
    } else {
      QN_LOG(info) << pg << kind.no_destination;
    }
    return;
  }
  BandwidthCharge charge;
  charge.pg_id = pg.pg_id;
  uint32_t missing = 0;
  if (!HostsOfVdisks(registry.topo(), destinations, &charge.dst_hosts, &missing)) {
    finish_now();
    QN_LOG(info) << pg << "dst vdisk_id(" << missing << ") is not exit now.";
    return;
  }
  std::vector<uint32_t> sources;
  GetAuthVDiskidSet(copy, sources);
  // By sufficiency the source list may be empty; then the destination hosts alone are charged.
  const bool have_sources =
      kind.sources_by_sufficiency ? AreInitShardsEnough(&pg) : !sources.empty();
  if (!have_sources) {
    finish_now();
    QN_LOG(info) << pg << " don't have auth shard.";
    return;
  }
  if (!HostsOfVdisks(registry.topo(), sources, &charge.src_hosts, &missing)) {
    finish_now();
    QN_LOG(info) << pg << " vdisk_id(" << missing << ") is not exit now.";
    return;
  }
  charge.bw = static_cast<uint32_t>(MasterConfig::GetInstance().Get(kind.bandwidth));
  if (!Apply(registry, charge)) {
    QN_LOG(info) << pg << kind.refused;
    // Nothing was charged; passing `place` keeps a woken PG's turn and its armed retry.
    waits.Refused(wait, {charge.src_hosts, charge.dst_hosts, charge.bw}, place);
    return;
  }
  QN_LOG(info) << pg << " get throttle " << charge.bw << kind.admitted;
  PGMgt* target = &registry;
  const DataCopyKind* of = &kind;
  PGCommandCallback done = [target, of, charge](bool is_discard, int ret, SafePGInfo& result) {
    QN_LOG(info) << result << ", is_discard(" << int(is_discard)
                 << ") recovery finished and return throttle.";
    // `result` is only a reference here, so the task takes its own copy along with the charge.
    target->Post([target, of, charge, is_discard, ret, result] {
      DataCopyCompletion(*of, *target, charge, is_discard, ret, result);
    });
  };
  // With no command layer `done` is called at once with a failure, and the charge returns by the
  // same posted path.
  SendPGCommand(registry, kind.request, kind.what, copy, std::move(done));
  QN_LOG(debug) << pg << ", end.";
}

}  // namespace dovex::orvo::store::qn
