// Scrub and repair commands: one context per PG whose scrub machine runs
// one, sent at every traversal while no call of it is out, until an answer
// of its own task ends it.
#include "common/peer_text.h"
#include "orvo_log.h"
#include "store/master/quarnel/command/detail/agent_calls.h"
#include "store/master/quarnel/command/pg_command.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {

// The work is queued with Post, so the context map and last_task_id_ are touched on the command
// thread and not on the caller's.
void PGCommand::SubmitScrubPG(uint32_t pg_id) {
  Post([this, pg_id] { SubmitScrub(pg_id, false); });
}

void PGCommand::SubmitRepairPGChunks(uint32_t pg_id) {
  Post([this, pg_id] { SubmitScrub(pg_id, true); });
}

// The context is captured by value because the caller's object may be gone by the time the posted
// work runs.
void PGCommand::ScrubCmdCtxAddAsync(uint32_t pg_id, const ScrubCmdCtx& ctx) {
  Post([this, pg_id, ctx] { ScrubCmdCtxAdd(pg_id, ctx); });
}

void PGCommand::ScrubCmdCtxDelAsync(uint32_t pg_id) {
  Post([this, pg_id] { ScrubCmdCtxDel(pg_id); });
}

// Builds a fresh context from the pool's scrub task and stores it; nothing is sent here. The first
// send comes from a later ScrubTasksKick.
void PGCommand::SubmitScrub(uint32_t pg_id, bool repair) {
  ScrubCmdCtx ctx;
  // Taken before the pool lookup, so a failed submit uses up a number. Gaps do no harm: ids are
  // compared only for equality.
  ctx.task_id = ++last_task_id_;
  const uint8_t pool_id = GetPoolIdByPGId(pg_id);
  bool deep = false;
  const bool has_task = scrubs().QueryTaskCtxByPoolId(
      pool_id, [&deep](const ScrubTaskCtx& task) { deep = task.is_deep; });
  if (!has_task) {
    QN_LOG(debug) << "Get " << (repair ? "repair" : "scrub") << " task for pool("
                  << uint32_t(pool_id) << ") failed.";
    // Without a pool task, a context left from an earlier submit goes too, so that command is sent
    // no more and its late answer is ignored.
    ScrubCmdCtxDel(pg_id);
    return;
  }
  // Repair wins over the depth of the pool's task: repair=true with deep=true gives
  // kScrubCmdRepair, and deep counts only when repair is false.
  ctx.cmd_type = repair ? kScrubCmdRepair : deep ? kScrubCmdDeepScrub : kScrubCmdScrub;
  ctx.pg_id = pg_id;
  ctx.pool_id = pool_id;
  ScrubCmdCtxAdd(pg_id, ctx);
}

void PGCommand::ScrubCmdCtxAdd(uint32_t pg_id, const ScrubCmdCtx& ctx) {
  QN_LOG(debug) << "Add scrub_cmd_ctx of pg(" << PGIDFormatter(pg_id) << ") of type "
                << uint32_t(ctx.cmd_type) << ".";
  auto it = scrub_cmd_ctx_map_.find(pg_id);
  if (it != scrub_cmd_ctx_map_.end()) {
    QN_LOG(warning) << "Another ScrubCmdCtx Found. type=" << uint32_t(it->second.cmd_type);
  }
  // An existing context is overwritten whole, including stop, last_chunk_id and calls_out. A call
  // of the old task may still be out; its answer carries the old task_id and so leaves the new
  // counter alone.
  scrub_cmd_ctx_map_[pg_id] = ctx;
}

void PGCommand::ScrubCmdCtxDel(uint32_t pg_id) {
  QN_LOG(debug) << "Delete scrub_cmd_ctx of pg(" << PGIDFormatter(pg_id) << ").";
  scrub_cmd_ctx_map_.erase(pg_id);
}

// The entry stays in the map after the stop, so an outstanding answer can still be counted down.
// It goes when it is deleted or replaced.
void PGCommand::ScrubCmdCtxSetStop(uint32_t pg_id) {
  QN_LOG(debug) << "Set scrub_cmd_ctx of pg(" << PGIDFormatter(pg_id) << ") to stop.";
  auto it = scrub_cmd_ctx_map_.find(pg_id);
  if (it != scrub_cmd_ctx_map_.end()) it->second.stop = true;
}

void PGCommand::ScrubTasksKick() {
  // Each PG is read on the update thread and comes back as a copy.
  for (const auto& entry : scrub_cmd_ctx_map_) {
    // The context is copied into the work because the map may change before the update thread runs
    // it. The copy's task_id lets PGScrubTaskKick notice such a change.
    env_.update->Submit([this, ctx = entry.second] {
      std::optional<SafePGInfo> pg;
      if (const PGInfo* found = pgs().GetPGInfoByPGId(ctx.pg_id)) pg.emplace(*found);
      Post([this, ctx, pg] { PGScrubTaskKick(ctx, pg); });
    });
  }
}

// Second half of a kick, back on the command thread. The order of the checks matters: gone, PG
// removed, stopped, to be cancelled, call out, and only then a send.
void PGCommand::PGScrubTaskKick(const ScrubCmdCtx& kicked, const std::optional<SafePGInfo>& pg) {
  const uint32_t pg_id = kicked.pg_id;
  auto it = scrub_cmd_ctx_map_.find(pg_id);
  if (it == scrub_cmd_ctx_map_.end() || it->second.task_id != kicked.task_id) {
    // Deleted or replaced since the kick: the newer task has its own kick.
    QN_LOG(debug) << "Task " << kicked.task_id << " of pg(" << PGIDFormatter(pg_id)
                  << ") is gone.";
    return;
  }
  // A reference into the map, so that calls_out changes in the stored context and not in the
  // kicked copy. It dangles after ScrubCmdCtxDel, which is why that branch returns at once.
  ScrubCmdCtx& ctx = it->second;
  if (!pg) {
    QN_LOG(debug) << "pg(" << PGIDFormatter(pg_id) << ") may be removed. Delete the ScrubCmdCtx.";
    ScrubCmdCtxDel(pg_id);
    return;
  }
  // Tested before the cancel check; otherwise a stopped task of a recovering PG would send its
  // SE_TFAI event again at every traversal.
  if (ctx.stop) {
    QN_LOG(debug) << "Task for pg(" << PGIDFormatter(pg_id) << ") is stoped.";
    return;
  }
  // Tested before in_flight(), so a PG that starts to recover ends its task even while a call is
  // out. The answer to that call is then counted down and ignored.
  if (ScrubPGTaskNeedCancel(ctx, *pg)) {
    QN_LOG(debug) << "Task of pg(" << PGIDFormatter(pg_id) << ") need cancel.";
    events().PoolPGExternEventNotify(pg_id, kEventScrubPG, SE_TFAI);
    ScrubCmdCtxSetStop(pg_id);
    return;
  }
  if (ctx.in_flight()) {
    QN_LOG(debug) << "Task " << ctx.task_id << " of pg(" << PGIDFormatter(pg_id)
                  << ") has a call out.";
    return;
  }
  const int ret = adapter_.SndScrubCmd(ctx, *pg);
  // Only a sent call will be answered later through HandleScrubCmdReply. Any other result is final
  // for this kick and is processed right away.
  if (ret == kCmdRetSent) {
    ++ctx.calls_out;
  } else {
    ProcessScrubReturn(*pg, ret);
  }
}

// A scrub goes on only while the PG has a non-empty init set whose shards are all ISS_UPED, and no
// recovery or migration set. One shard in another state is enough to cancel.
bool PGCommand::ScrubPGTaskNeedCancel(const ScrubCmdCtx& /*ctx*/, const SafePGInfo& pg) {
  if (!pg.recovery_set.empty() || !pg.migration_set.empty() || pg.init_set.empty()) return true;
  for (const auto& entry : pg.init_set) {
    if (entry.second.shard_fsm != ISS_UPED) return true;
  }
  return false;
}

void PGCommand::ProcessScrubReturn(const SafePGInfo& pg, int ret) {
  const uint32_t pg_id = pg.pg_id;
  switch (ret) {
    case kCmdRetSucc:
      QN_LOG(debug) << "SndScrub returns kCmdRetSucc for pg(" << PGIDFormatter(pg_id) << ").";
      events().PoolPGExternEventNotify(pg_id, kEventScrubPG, SE_TCMP);
      ScrubCmdCtxSetStop(pg_id);
      break;
    case kCmdRetError:
      QN_LOG(debug) << "SndScrub returns kCmdRetError for pg(" << PGIDFormatter(pg_id) << ").";
      events().PoolPGExternEventNotify(pg_id, kEventScrubPG, SE_TFAI);
      ScrubCmdCtxSetStop(pg_id);
      break;
    // The context is neither stopped nor reported, so the next kick sends the command again with
    // the last_chunk_id just stored.
    case kCmdRetContinue:
      QN_LOG(debug) << "SndScrub returns kCmdRetContinue for pg(" << PGIDFormatter(pg_id)
                    << ").";
      break;
    default:
      QN_LOG(warning) << "SndScrub returns unexpected value(" << ret << ") for pg("
                      << PGIDFormatter(pg_id) << ").";
      break;
  }
}

void PGCommand::HandleScrubCmdReply(const std::shared_ptr<ScrubCmdAsyncCtx>& call) {
  const uint32_t pg_id = call->pg.pg_id;
  const bool failed = call->cntl.Failed();
  // A failed call has no answer to read, so the defaults stand in and are not used further: the
  // failure path returns before they are stored.
  const AgentAnswer answer = failed ? AgentAnswer{} : call->answer();
  if (failed) {
    QN_LOG(info) << "Send scrub cmd(" << uint32_t(call->cmd_type) << ") to pg("
                 << PGIDFormatter(pg_id)
                 << ") failed. " << common::PeerText{call->cntl.ErrorText()};
  } else {
    QN_LOG(info) << "Send scrub cmd(" << uint32_t(call->cmd_type) << ") to pg("
                 << PGIDFormatter(pg_id) << ") succ. last_chunk=" << answer.last_chunk_id
                 << ", rate=" << answer.rate << ", r=" << answer.r;
  }
  // Only an answer of the PG's running task counts: a late answer of an
  // ended, replaced or deleted task changes nothing.
  auto it = scrub_cmd_ctx_map_.find(pg_id);
  // Counted down even for a stopped task, but not for a replaced one, whose successor has its own
  // count. The in_flight() test keeps the unsigned counter from wrapping below zero.
  if (it != scrub_cmd_ctx_map_.end() && it->second.task_id == call->task_id &&
      it->second.in_flight()) {
    --it->second.calls_out;
  }
  if (it == scrub_cmd_ctx_map_.end() || it->second.task_id != call->task_id || it->second.stop) {
    QN_LOG(info) << "Answer of scrub task " << call->task_id << " of pg(" << PGIDFormatter(pg_id)
                 << ") ignored: the task is not running.";
    return;
  }
  // A failed call ends the task through kCmdRetError; it is not tried again at the next traversal.
  if (failed) return ProcessScrubReturn(call->pg, kCmdRetError);
  ScrubCmdCtx& ctx = it->second;
  ctx.last_chunk_id = answer.last_chunk_id;
  ctx.rate = answer.rate;
  ctx.r = answer.r;
  // The result code comes before the progress: r=0 with rate=40 continues, r=0 with rate=100
  // succeeds, and r=5 with rate=100 is an error.
  const int ret = answer.r != 0 ? kCmdRetError : answer.rate == 100 ? kCmdRetSucc : kCmdRetContinue;
  ProcessScrubReturn(call->pg, ret);
}

}  // namespace dovex::orvo::store::qn
