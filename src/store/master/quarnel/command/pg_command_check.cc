// The fast checks (after a migration, after a recovery): one agent, the
// primary's, checks the PG's chunks across the disks the request names.
#include <set>

#include "orvo_log.h"
#include "store/master/quarnel/command/pg_command.h"

namespace dovex::orvo::store::qn {
namespace {

// The first init shard, in ascending vdisk id, that is up (ISS_UPED,
// ISS_UPSL or ISS_UPCK) at a position no migration shard takes over.
const ShardInfo* CheckPrimary(const SafePGInfo& pg) {
  std::set<uint8_t> moving;
  for (const auto& entry : pg.migration_set) moving.insert(entry.second.shard_pos);
  for (const auto& entry : pg.init_set) {
    const ShardInfo& shard = entry.second;
    if (moving.count(shard.shard_pos) != 0) continue;
    if (shard.shard_fsm == ISS_UPED || shard.shard_fsm == ISS_UPSL ||
        shard.shard_fsm == ISS_UPCK) {
      return &shard;
    }
  }
  return nullptr;
}

}  // namespace

void PGCommand::WillCheckPGContinue(PGCommandCtx* ctx) {
  ORVO_ASSERT(nullptr != ctx);
  if (ctx->cmd_idx != kCmdMigrationCheck && ctx->cmd_idx != kCmdRecoverCheck) {
    QN_LOG(fatal) << "unknown command.";
    ORVO_ASSERT(0);
  }
  if (const ShardInfo* primary = CheckPrimary(ctx->pg)) {
    if (ctx->ShouldVdiskPullingContinue(primary->vdisk_id)) {
      QN_LOG(info) << "Check PG primary: " << *primary;
      Send(ctx, primary->vdisk_id);
    } else {
      QN_LOG(debug) << "Task should be delete: " << *primary;
    }
  }
  if (ctx->pulling_vdisk_ids.empty()) ReportCmdFailAsync(ctx->cmd_id);
}

}  // namespace dovex::orvo::store::qn
