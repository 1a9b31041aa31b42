// The recovering and back-filling recovery states: the data copies that
// repair a sealed PG, in place onto init shards whose vdisks came back, or
// onto replacement shards.
#include "common/configs.h"
#include "orvo_log.h"
#include "store/master/quarnel/pg_management/detail/data_copy.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr DataCopyKind kRecoverInPlace{
    "recover",  // what
    GetUppingVDiskids,  // destinations
    " don't have recoverying shard.",  // no_destination
    false,  // no_destination_names_copy
    false,  // sources_by_sufficiency
    &common::Configs::qn_max_pg_recover_bw,  // bandwidth
    " get throttle failed.",  // refused
    "MB/s success and recover start.",  // admitted
    &PGCommandLayer::RecoverPG,  // request
    kEventRecoverPG,  // machine
    RE_RCVR,  // finished
    false,  // discard_is_failure
    "discard different pg_gen, pginfo(",  // failure_prefix
    true,  // failure_finishes_later
    kInitShardFSM,  // shard_machine
    ISS_UPIG,  // moving_state
    kInitShardEvent_RECOVER_S,  // success_event
    "), init set receive event: kInitShardEvent_RECOVER_S.",  // success_line
    DataCopyKind::kNoFailedShards,  // failed_shards
    ISE_DD,  // dead_event
};

// A failed back-fill declares its new shards dead, so that the sealed state
// finds dead recovery shards and places others.
constexpr DataCopyKind kBackfill{
    "back-fill",  // what
    GetRecoveryingVDiskids,  // destinations
    " don't have backfilling shard.",  // no_destination
    true,  // no_destination_names_copy
    true,  // sources_by_sufficiency
    &common::Configs::qn_max_pg_bio_bw,  // bandwidth
    "get throttle failed.",  // refused
    "MB/s success and backfill start.",  // admitted
    &PGCommandLayer::BackfillPG,  // request
    kEventRecoverPG,  // machine
    RE_BKFR,  // finished
    false,  // discard_is_failure
    "discard different pg_gen, pginfo(",  // failure_prefix
    true,  // failure_finishes_later
    kRecoveryShardFSM,  // shard_machine
    RSS_UPRG,  // moving_state
    kRShardEvent_RECOVER_S,  // success_event
    "), recovery set receive event: kRShardEvent_RECOVER_S.",  // success_line
    DataCopyKind::kMovingShardsFailed,  // failed_shards
    RSE_DD,  // dead_event
};

}  // namespace

void RECOVERYINGAction(void* arg) {
  ORVO_ASSERT(nullptr != arg);
  RunDataCopy(kRecoverInPlace, *static_cast<PGInfo*>(arg));
}

void BACK_FILLINGAction(void* arg) {
  ORVO_ASSERT(nullptr != arg);
  RunDataCopy(kBackfill, *static_cast<PGInfo*>(arg));
}

}  // namespace dovex::orvo::store::qn
