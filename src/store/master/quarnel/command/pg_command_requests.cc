// The requests of the PG machines, the request task that turns one into a
// registered command, and the seal family: the primary (the first init
// shard that is up, in ascending vdisk id) is the only vdisk commanded.
#include "orvo_log.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/command/pg_command.h"

namespace dovex::orvo::store::qn {
namespace {

// The sessions of every vdisk of the copy, as the disk manager holds them
// now (update thread).
std::map<uint32_t, uint64_t> SessionsOf(const SafePGInfo& pg, CDMapMgt& maps) {
  std::map<uint32_t, uint64_t> sessions;
  for (const SafeShardMap* set : {&pg.init_set, &pg.recovery_set, &pg.migration_set}) {
    // A vdisk present in two sets keeps one entry, the later reading.
    for (const auto& entry : *set) sessions[entry.first] = maps.GetVDiskSessionID(entry.first);
  }
  return sessions;
}

}  // namespace

// The machines' entry points fix the command kind here; ContinuationOf later uses it to choose who
// handles the answers. The callback is handed on to Request, which every kind goes through.
void PGCommand::SealPG(const SafePGInfo& pg, PGCommandCallback cb) {
  SealPGWithCmdIdx(pg, kCmdSeal, std::move(cb));
}
void PGCommand::MigrationSealPG(const SafePGInfo& pg, PGCommandCallback cb) {
  SealPGWithCmdIdx(pg, kCmdMigrationSeal, std::move(cb));
}
void PGCommand::ForceSealPG(const SafePGInfo& pg, PGCommandCallback cb) {
  Request(kCmdForceSeal, pg, std::move(cb));
}
void PGCommand::RecoverPG(const SafePGInfo& pg, PGCommandCallback cb) {
  RecoverWithCmdIdx(pg, kCmdRecover, std::move(cb));
}
void PGCommand::BackfillPG(const SafePGInfo& pg, PGCommandCallback cb) {
  RecoverWithCmdIdx(pg, kCmdBackfill, std::move(cb));
}
void PGCommand::MigrationPG(const SafePGInfo& pg, PGCommandCallback cb) {
  RecoverWithCmdIdx(pg, kCmdMigration, std::move(cb));
}
void PGCommand::RecoverCheck(const SafePGInfo& pg, PGCommandCallback cb) {
  CheckWithCmdIdx(pg, kCmdRecoverCheck, std::move(cb));
}
void PGCommand::MigrationCheck(const SafePGInfo& pg, PGCommandCallback cb) {
  CheckWithCmdIdx(pg, kCmdMigrationCheck, std::move(cb));
}
void PGCommand::SealPGWithCmdIdx(const SafePGInfo& pg, int cmd_idx, PGCommandCallback cb) {
  Request(static_cast<uint32_t>(cmd_idx), pg, std::move(cb));
}
void PGCommand::RecoverWithCmdIdx(const SafePGInfo& pg, int cmd_idx, PGCommandCallback cb) {
  Request(static_cast<uint32_t>(cmd_idx), pg, std::move(cb));
}
void PGCommand::CheckWithCmdIdx(const SafePGInfo& pg, int cmd_idx, PGCommandCallback cb) {
  Request(static_cast<uint32_t>(cmd_idx), pg, std::move(cb));
}

// Takes all it needs from the PG before posting, since the task runs later on another thread, when
// the caller's reference may be gone. The id stays 0 until RunRequest assigns one.
void PGCommand::Request(uint32_t kind, const SafePGInfo& pg, PGCommandCallback cb) {
  QN_LOG(debug) << pg << ", start.";
  // std::function needs a copyable callable, so the unique_ptr travels inside a shared_ptr. cb is
  // copied, not moved, because the refusal path below still has to call it.
  auto ctx = std::make_shared<std::unique_ptr<PGCommandCtx>>(
      std::make_unique<PGCommandCtx>(0, kind, pg, cb));
  (*ctx)->vdisk_sessions = SessionsOf(pg, maps());
  // On false the task was dropped unrun, so the callback held by the context is never called and
  // the call below is the single report.
  if (!Post([this, ctx] { RunRequest(std::move(*ctx)); })) {
    // Nothing will run the command: its requester learns it now.
    QN_LOG(error) << pg << ", cmd(" << kind << ") not run: the pg command thread refused it.";
    SafePGInfo copy = pg;
    if (cb) cb(false, kPGCommandFailed, copy);
  }
  QN_LOG(debug) << pg << ", end.";
}

// Registers before driving, because a send that fails at once may run its continuation within the
// drive, and that continuation looks the command up by id.
void PGCommand::RunRequest(std::unique_ptr<PGCommandCtx> ctx) {
  const SafePGInfo& pg = ctx->pg;
  if (ctx->cmd_idx == kCmdForceSeal) {
    QN_LOG(debug) << pg << ", running in cmd thread cb(" << (ctx->cb ? 0 : 1) << "), start.";
  } else {
    QN_LOG(debug) << pg << ", running in cmd thread , start.";
  }
  // The id is drawn here, not in Request, since the generator belongs to the command thread.
  ctx->cmd_id = PGCommandCtx::AlloCmdId(&cmd_id_generator);
  const uint64_t cmd_id = ctx->cmd_id;
  const uint32_t kind = ctx->cmd_idx;
  UpdatePGTaskAndCancelOldTask(pg.pg_id, *ctx);
  // Moving the unique_ptr into the registry leaves the object where it is, so this pointer stays
  // good for as long as the command is registered.
  PGCommandCtx* command = ctx.get();
  PushPGCmdCtx(std::move(ctx));
  Drive(command);
  // Every vdisk it chose ended within the drive (sends that failed at once):
  // nothing is left to pull. A command that chose none waits for its
  // failure report, queued behind this task.
  if (!command->ShouldPullingContinue() && !command->pulling_vdisk_ids.empty()) {
    std::unique_ptr<PGCommandCtx> ended = DelPGCmdCtxById(cmd_id);
    Report(*ended, false, kPGCommandFailed);  // it has reported already
    if (kind == kCmdSeal || kind == kCmdMigrationSeal || kind == kCmdForceSeal) {
      QN_LOG(debug) << ended->pg << ", running in cmd thread, end.";
    } else {
      QN_LOG(info) << "Cmd_id: " << cmd_id << ", " << ended->pg << ", running in cmd thread, end.";
    }
    return;
  }
  if (kind == kCmdSeal || kind == kCmdMigrationSeal || kind == kCmdForceSeal) {
    QN_LOG(debug) << command->pg << ", running in cmd thread, end.";
  } else {
    QN_LOG(info) << "Cmd_id: " << cmd_id << ", " << command->pg << ", running in cmd thread, end.";
  }
}

void PGCommand::Send(PGCommandCtx* ctx, uint32_t vdisk_id) {
  // Counted before the call, because a send failing at once may already run the continuation,
  // which lowers the count: 0, 1, then 0 again. Counted afterwards, it would end at 1 with no call
  // out, and the traversal would leave the command alone.
  ++ctx->calls_out;
  adapter_.SndCmdAsync(vdisk_id, *ctx, ContinuationOf(*ctx));
}

// The continuations capture the layer and no command pointer: a command may be replaced while its
// call is out, so it is found again through the id in the copy that was sent.
SndCmdAyncCb PGCommand::ContinuationOf(const PGCommandCtx& ctx) {
  switch (ctx.cmd_idx) {
    case kCmdSeal:
    case kCmdMigrationSeal:
      return [this](int32_t ret, uint32_t vdisk_id, PGCommandCtx sent) {
        SinglePrimaryContinue(ret, vdisk_id, sent, " ignore seal.", ", seal pg Continue, end.");
      };
    case kCmdForceSeal:
      return [this](int32_t ret, uint32_t vdisk_id, PGCommandCtx sent) {
        SinglePrimaryContinue(ret, vdisk_id, sent, " ignore force seal.",
                              ", seal pg Continue, end.");
      };
    // These kinds may have several vdisks pulling, so their handler waits for the last one instead
    // of reporting the first final answer.
    case kCmdRecover:
    case kCmdBackfill:
    case kCmdMigration:
      return [this](int32_t ret, uint32_t vdisk_id, PGCommandCtx sent) {
        RecoverContinue(ret, vdisk_id, sent);
      };
    default:
      return [this](int32_t ret, uint32_t vdisk_id, PGCommandCtx sent) {
        SinglePrimaryContinue(ret, vdisk_id, sent, " ignore check.", ", check pg Continue, end.");
      };
  }
}

namespace {

// The seal primary: the first init shard, in ascending vdisk id, in one of
// the states of `qualifies`.
template <typename Qualifies>
const ShardInfo* FirstInitShard(const SafePGInfo& pg, Qualifies qualifies) {
  // The result points into pg and must not outlive it.
  for (const auto& entry : pg.init_set) {
    if (qualifies(entry.second.shard_fsm)) return &entry.second;
  }
  return nullptr;
}

}  // namespace

// Runs at each drive of a seal, and chooses from the command's own copy of the PG. A primary still
// pulling is sent the command again; one that is over is not.
void PGCommand::WillSealPGContinue(PGCommandCtx* ctx) {
  ORVO_ASSERT(nullptr != ctx);
  const ShardInfo* primary = FirstInitShard(
      ctx->pg, [](int32_t state) { return state == ISS_UPED || state == ISS_UPSL; });
  if (primary != nullptr) {
    QN_LOG(info) << "Seal PG primary: " << *primary;
    if (ctx->ShouldVdiskPullingContinue(primary->vdisk_id)) Send(ctx, primary->vdisk_id);
  }
  // Empty only if no init shard qualified: an ended primary keeps its entry, so a finished seal is
  // not reported as failed.
  if (ctx->pulling_vdisk_ids.empty()) ReportCmdFailAsync(ctx->cmd_id);
}

// Also accepts ISS_UPIG, which a plain seal passes over. With vdisk 3 in ISS_UPIG and vdisk 5 in
// ISS_UPED, force seal picks 3 and seal picks 5.
void PGCommand::WillForceSealPGContinue(PGCommandCtx* ctx) {
  ORVO_ASSERT(nullptr != ctx);
  const ShardInfo* primary = FirstInitShard(ctx->pg, [](int32_t state) {
    return state == ISS_UPED || state == ISS_UPIG || state == ISS_UPSL;
  });
  if (primary != nullptr && ctx->ShouldVdiskPullingContinue(primary->vdisk_id)) {
    Send(ctx, primary->vdisk_id);
  }
  if (ctx->pulling_vdisk_ids.empty()) ReportCmdFailAsync(ctx->cmd_id);
}

void PGCommand::SinglePrimaryContinue(int32_t ret, uint32_t vdisk_id, const PGCommandCtx& sent,
                                      const char* ignore_text, const char* end_text) {
  // Null when the command was replaced or removed while the call was out; the answer is then just
  // logged.
  PGCommandCtx* ctx = GetPGCmdCtxById(sent.cmd_id);
  if (ctx == nullptr) {
    QN_LOG(info) << "Cmd_id: " << sent.cmd_id << " ret(" << ret << "), :" << sent.pg
                 << ignore_text;
    return;
  }
  // Lowered for every answer, also "still running", so that the traversal may drive the command
  // again. The test keeps the unsigned count from wrapping below 0.
  if (ctx->calls_out > 0) --ctx->calls_out;
  // A primary that has ended already keeps its first answer.
  if (ret != kVdiskRunning && ctx->IsVdiskPulling(vdisk_id)) {
    // With a single vdisk its result is the command's, so ret is reported directly and cmd_ret is
    // not used. The command stays registered here; RunRequest removes it if this ran within the
    // first drive, otherwise the traversal does.
    ctx->SetVdiskPullingOver(vdisk_id);
    Report(*ctx, false, ret);
  }
  QN_LOG(debug) << "vdisk_id(" << vdisk_id << "), ret(" << ret << "), " << sent.pg << end_text;
}

}  // namespace dovex::orvo::store::qn
