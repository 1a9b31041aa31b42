// Recover, back-fill and migration: every qualifying shard of one set of the
// PG's copy gets the data copy at once, and the command reports when the
// last of them has ended (0 when all completed, else the latest failure).
#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/command/pg_command.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/env/quarnel_timer.h"

namespace dovex::orvo::store::qn {
namespace {

// What each kind walks and says.
struct RecoverKind {
  uint32_t kind;
  SafeShardMap SafePGInfo::*set;
  int32_t qualifying_state;
  const char* end_text;
  const char* ignore_text;
};

constexpr RecoverKind kRecoverKinds[] = {
    {kCmdRecover, &SafePGInfo::init_set, ISS_UPIG, ", incremental recover pg  end.",
     " ignore recover."},
    {kCmdBackfill, &SafePGInfo::recovery_set, RSS_UPRG, ", backfill pg  end.",
     " ignore backfill."},
    {kCmdMigration, &SafePGInfo::migration_set, MSS_UPMGR, ", recover pg  end.",
     " ignore migration."},
};

const RecoverKind* RecoverKindOf(uint32_t kind) {
  for (const RecoverKind& entry : kRecoverKinds) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

}  // namespace

void PGCommand::WillRecoverPGContinue(PGCommandCtx* ctx) {
  ORVO_ASSERT(ctx != nullptr);
  const RecoverKind* kind = RecoverKindOf(ctx->cmd_idx);
  if (kind == nullptr) {
    QN_LOG(fatal) << "0";
    ORVO_ASSERT(0);
  }
  // Every qualifying vdisk is entered before the first send, so that a send
  // failing at once cannot find the command ended while others wait.
  std::vector<uint32_t> chosen;
  for (const auto& [vdisk_id, shard] : ctx->pg.*kind->set) {
    if (shard.shard_fsm == kind->qualifying_state && ctx->ShouldVdiskPullingContinue(vdisk_id)) {
      chosen.push_back(vdisk_id);
    }
  }
  for (uint32_t vdisk_id : chosen) Send(ctx, vdisk_id);
  if (ctx->pulling_vdisk_ids.empty()) ReportCmdFailAsync(ctx->cmd_id);
  QN_LOG(debug) << "Cmd_id: " << ctx->cmd_id << ", " << ctx->pg << ", recover pg end.";
}

void PGCommand::RecoverContinue(int32_t ret, uint32_t vdisk_id, const PGCommandCtx& sent) {
  const RecoverKind* kind = RecoverKindOf(sent.cmd_idx);
  ORVO_ASSERT(kind != nullptr);
  PGCommandCtx* ctx = GetPGCmdCtxById(sent.cmd_id);
  if (ctx == nullptr) {
    QN_LOG(info) << "Cmd_id: " << sent.cmd_id << " ret(" << ret << "), :" << sent.pg
                 << kind->ignore_text;
    return;
  }
  if (ctx->calls_out > 0) --ctx->calls_out;
  // A vdisk that has ended already keeps its first answer.
  if (ret != kVdiskRunning && ctx->IsVdiskPulling(vdisk_id)) {
    if (ret != kVdiskDone) {
      if (ret > 126) {
        QN_LOG(fatal) << "ret isn't valid";
        ORVO_ASSERT(0);
      }
      ctx->cmd_ret = static_cast<int8_t>(ret);
    }
    if (kind->kind == kCmdBackfill && ret == kVdiskFull) {
      // The recovery shard machine treats a full target as a dead disk.
      events().PoolShardExternEventNotify(sent.pg.pg_id, vdisk_id, kRecoveryShardFSM, RSE_DD);
    }
    ctx->SetVdiskPullingOver(vdisk_id);
    if (!ctx->ShouldPullingContinue()) Report(*ctx, false, ctx->cmd_ret);
  } else if (ret == kVdiskRunning && ctx->IsVdiskPulling(vdisk_id)) {
    AskAgainSoon(ctx);
  }
  QN_LOG(info) << "Cmd_id: " << sent.cmd_id << " ret(" << ret << "), :" << sent.pg
               << kind->end_text;
}

void PGCommand::AskAgainSoon(PGCommandCtx* ctx) {
  if (ctx->asking_again) return;
  ctx->asking_again = true;
  const uint64_t cmd_id = ctx->cmd_id;
  const uint32_t after = ConfiguredPeriodMs(
      MasterConfig::GetInstance().Get(&common::Configs::qn_pgcmd_timer_interval_msecs));
  env_.timer->AddEventAfter(after, [this, cmd_id] {
    Post([this, cmd_id] {
      PGCommandCtx* copy = GetPGCmdCtxById(cmd_id);
      if (copy == nullptr) return;  // ended, or replaced
      copy->asking_again = false;
      if (!copy->in_flight() && copy->ShouldPullingContinue()) Drive(copy);
    });
  });
}

}  // namespace dovex::orvo::store::qn
