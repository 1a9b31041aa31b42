// The migration working state: the copy of the PG's data to its migration
// shards.
#include "common/configs.h"
#include "orvo_log.h"
#include "store/master/quarnel/pg_management/detail/data_copy.h"
#include "store/master/quarnel/pg_management/migration_pg_fsm.h"

namespace dovex::orvo::store::qn {
namespace {

// A failed, replaced or stale migration declares every migration shard of
// the PG dead; the checking state then ends the migration or works again.
constexpr DataCopyKind kMigration{
    "migration",                                           // what
    GetMigratingVDiskids,                                  // destinations
    " don't have migrating shard.",                        // no_destination
    false,                                                 // no_destination_names_copy
    false,                                                 // sources_by_sufficiency
    &common::Configs::qn_max_pg_bio_bw,                    // bandwidth
    "get throttle failed.",                                // refused
    "MB/s success and migration start.",                   // admitted
    &PGCommandLayer::MigrationPG,                          // request
    kEventMigrationPG,                                     // machine
    ME_RET,                                                // finished
    true,                                                  // discard_is_failure
    "different pg_gen, pginfo(",                           // failure_prefix
    false,                                                 // failure_finishes_later
    kMigrationShardFSM,                                    // shard_machine
    MSS_UPMGR,                                             // moving_state
    kMShardEvent_M_S,                                      // success_event
    "), receive event: kMShardEvent_M_S.",                 // success_line
    DataCopyKind::kEveryShardFailed,                       // failed_shards
    MSE_DD,                                                // dead_event
};

}  // namespace

void MIGRATION_WORKINGAction(void* arg) {
  ORVO_ASSERT(nullptr != arg);
  PGInfo& pg = *static_cast<PGInfo*>(arg);
  // A migration shard that died ends this run: the checking state decides.
  for (const auto& entry : pg.migration_set) {
    const int32_t state = MigrationShardState(*entry.second);
    if (state == MSS_DDMGR || state == MSS_DDCMP) {
      QN_LOG(debug) << pg << ", start.";
      QN_LOG(error) << pg << ", migration shard dead.";
      RegistryOf(pg).events().PoolPGExternEventNotify(pg, kEventMigrationPG, ME_RET);
      return;
    }
  }
  RunDataCopy(kMigration, pg);
}

}  // namespace dovex::orvo::store::qn
