// The PG command layer's life and its registry of commands.
#include "store/master/quarnel/command/pg_command.h"

#include "orvo_log.h"
#include "store/master/common/leader_fence.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/command/detail/command_gate.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {

// The lock is held across the owner's Post, not just the null test. Close therefore waits for a
// Post under way, and the owner cannot be destroyed in the middle of one.
bool CommandGate::Post(std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mu_);
  return owner_ != nullptr && owner_->Post(std::move(task));
}

PGCommand& PGCommand::GetInstance() {
  static PGCommand instance([] {
    Setup setup;
    setup.env = MasterEnv::Process();
    return setup;
  }());
  return instance;
}

// Members are initialised in the order of their declaration, so those that build the adapter's
// links (fence_, topology_, pgs_, maps_, scrubs_) must be declared before adapter_. Parts the
// setup leaves null are taken from the process-wide instances.
PGCommand::PGCommand(const Setup& setup)
    : env_(setup.env),
      fence_(setup.fence != nullptr ? setup.fence : &LeaderFence::GetInstance()),
      pgs_(setup.pgs),
      events_(setup.events),
      topology_(setup.topology != nullptr ? setup.topology : &TopologyWrapper::GetInstance()),
      maps_(setup.maps),
      scrubs_(setup.scrubs),
      adapter_(ChunkServerAdapter::Links{this, topology_, &maps(), &pgs(), &scrubs(), fence_}),
      traversal_interval_ms_(ConfiguredPeriodMs(
          MasterConfig::GetInstance().Get(&common::Configs::qn_pgfsm_timer_interval_msecs))),
      gate_(std::make_shared<CommandGate>(this)) {}

PGCommand::~PGCommand() {
  QN_LOG(debug) << "Deconstruct PGCommand.";
  // The order matters. Closing the gate keeps completions out, the flag turns tasks that start
  // later into no-ops, and the maps, which belong to the command thread, are cleared only after
  // its pool has been stopped.
  gate_->Close();
  stopping_ = true;
  if (cmd_tp_ != nullptr) cmd_tp_->Stop();
  // The calls still out keep their own records; nothing calls back now.
  cmd_ctx_map_.clear();
  pg_cmd_id_map_.clear();
}

PGMgt& PGCommand::pgs() { return pgs_ != nullptr ? *pgs_ : PGMgt::GetInstance(); }
PoolEventCollect& PGCommand::events() {
  return events_ != nullptr ? *events_ : PoolEventCollect::GetInstance();
}
CDMapMgt& PGCommand::maps() { return maps_ != nullptr ? *maps_ : CDMapMgt::GetInstance(); }
ScrubScheduler& PGCommand::scrubs() {
  return scrubs_ != nullptr ? *scrubs_ : ScrubScheduler::GetInstance();
}

bool PGCommand::Init() {
  // A repeated call does nothing, so there is one pool and the timer event is added once.
  if (cmd_tp_ != nullptr) return true;
  auto pool = std::make_unique<QuarnelUpdate>(fence_, "pg command pool");
  if (!pool->Init()) {
    QN_LOG(fatal) << "nullptr != cmd_tp_";
    // cmd_tp_ is still null at this point, so a pool that does not start ends in a failed check
    // rather than in a false return.
    ORVO_ASSERT(nullptr != cmd_tp_);
  }
  // Set before the timer is armed, because Post refuses tasks while cmd_tp_ is null.
  cmd_tp_ = std::move(pool);
  env_.timer->AddEventAfter(traversal_interval_ms_, &PGCommand::TimerTriggerTraversal, this);
  return true;
}

bool PGCommand::Post(std::function<void()> task) {
  if (cmd_tp_ == nullptr) return false;
  return cmd_tp_->Submit([this, task = std::move(task)] {
    // The flag is read when the task runs, not when it is queued, so tasks already waiting at
    // destruction are skipped too.
    if (!stopping_.load(std::memory_order_relaxed)) task();
  });
}

void PGCommand::PushPGCmdCtx(std::unique_ptr<PGCommandCtx> ctx) {
  ORVO_ASSERT(nullptr != ctx);
  const uint64_t id = ctx->cmd_id;
  // A duplicate id keeps the registered command; the new context is then freed on return.
  cmd_ctx_map_.try_emplace(id, std::move(ctx));
}

PGCommandCtx* PGCommand::GetPGCmdCtxById(uint64_t cmd_id) {
  auto it = cmd_ctx_map_.find(cmd_id);
  return it == cmd_ctx_map_.end() ? nullptr : it->second.get();
}

std::unique_ptr<PGCommandCtx> PGCommand::DelPGCmdCtxById(uint64_t cmd_id) {
  auto it = cmd_ctx_map_.find(cmd_id);
  if (it == cmd_ctx_map_.end()) return nullptr;
  std::unique_ptr<PGCommandCtx> ctx = std::move(it->second);
  cmd_ctx_map_.erase(it);
  auto pg_entry = pg_cmd_id_map_.find(ctx->pg.pg_id);
  // The PG's entry goes only if it still names this command. If PG 7 has moved on from command 10
  // to 11, deleting 10 leaves 7 -> 11 in place.
  if (pg_entry != pg_cmd_id_map_.end() && pg_entry->second == cmd_id) {
    pg_cmd_id_map_.erase(pg_entry);
  }
  return ctx;
}

void PGCommand::UpdatePGTaskAndCancelOldTask(uint32_t pg_id, const PGCommandCtx& ctx) {
  auto entry = pg_cmd_id_map_.find(pg_id);
  if (entry != pg_cmd_id_map_.end()) {
    const uint64_t old_id = entry->second;
    QN_LOG(info) << "Notice event discard: find Cmd_id(" << ctx.cmd_id << "), cmd("
                 << ctx.cmd_idx << "), pg_id(" << PGIDFormatter(pg_id)
                 << "), exist same task-old cmd_id(" << old_id << ").";
    // The old command leaves the registry before its callback runs, and `old` keeps it alive for
    // the report. A late answer to it then finds no context to update.
    if (std::unique_ptr<PGCommandCtx> old = DelPGCmdCtxById(old_id)) {
      // A command that had not reported yet (still pulling, or its failure
      // report still queued) learns that it was replaced.
      if (old->ShouldPullingContinue() || !old->reported) {
        QN_LOG(info) << "diskcard old cmd_id(" << old_id << "), " << old->pg << ".";
        Report(*old, true, kPGCommandReplaced);
      }
    }
    // DelPGCmdCtxById leaves the entry when the old command is no longer registered, so it is
    // erased here.
    pg_cmd_id_map_.erase(pg_id);
  }
  pg_cmd_id_map_[pg_id] = ctx.cmd_id;
}

void PGCommand::UpdateCtxMaxSealedChunkId(uint64_t cmd_id, uint64_t chunk_id) {
  // No context means the command was removed while its call was out; the answer then changes
  // nothing here.
  if (PGCommandCtx* ctx = GetPGCmdCtxById(cmd_id)) ctx->pg.msc = chunk_id;
}

void PGCommand::UpdateCtxFinishedChunkId(uint64_t cmd_id, uint32_t vdisk_id, uint64_t chunk_id) {
  PGCommandCtx* ctx = GetPGCmdCtxById(cmd_id);
  if (ctx == nullptr) return;
  for (SafeShardMap* set : {&ctx->pg.recovery_set, &ctx->pg.migration_set, &ctx->pg.init_set}) {
    auto it = set->find(vdisk_id);
    if (it != set->end()) {
      it->second.max_chunk_id = chunk_id;
      return;
    }
  }
}

void PGCommand::ReportCmdFailAsync(uint64_t cmd_id) {
  // Captures the id, not the context, which may be removed before the task runs. If a newer
  // command replaces this one meanwhile, it is reported as replaced, and this task finds nothing.
  Post([this, cmd_id] {
    PGCommandCtx* ctx = GetPGCmdCtxById(cmd_id);
    if (ctx == nullptr) {
      QN_LOG(info) << "Cmd_id(" << cmd_id << ") discard.";
      return;
    }
    Report(*ctx, false, kPGCommandFailed);
  });
}

void PGCommand::Report(PGCommandCtx& ctx, bool is_discard, int ret) {
  if (ctx.reported) return;
  // Set before the callback runs, so a Report made from within it returns at once and the command
  // is reported a single time.
  ctx.reported = true;
  if (ctx.cb) ctx.cb(is_discard, ret, ctx.pg);
}

void PGCommand::Drive(PGCommandCtx* ctx) {
  switch (ctx->cmd_idx) {
    case kCmdSeal:
    case kCmdMigrationSeal:
      WillSealPGContinue(ctx);
      break;
    case kCmdForceSeal:
      WillForceSealPGContinue(ctx);
      break;
    case kCmdRecover:
    case kCmdBackfill:
    case kCmdMigration:
      WillRecoverPGContinue(ctx);
      break;
    case kCmdMigrationCheck:
    case kCmdRecoverCheck:
      WillCheckPGContinue(ctx);
      break;
    default:
      break;
  }
}

std::optional<ScrubCmdCtx> PGCommand::ScrubCtxOf(uint32_t pg_id) const {
  auto it = scrub_cmd_ctx_map_.find(pg_id);
  if (it == scrub_cmd_ctx_map_.end()) return std::nullopt;
  // Hands out a copy, so the caller holds nothing that a later change of the map could invalidate.
  return it->second;
}

}  // namespace dovex::orvo::store::qn
