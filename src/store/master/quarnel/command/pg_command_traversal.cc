// The periodic traversal: every command with no call out is driven again
// (its vdisks still pulling get the command again) and removed once nothing
// of it pulls; then the scrub and repair commands are kicked.
#include "orvo_log.h"
#include "store/master/quarnel/command/pg_command.h"
#include "store/master/quarnel/env/quarnel_timer.h"

namespace dovex::orvo::store::qn {

void PGCommand::TimerTriggerTraversal() {
  QN_LOG(debug) << "Running in timer: Traversal start.";
  Post([this] { Traversal(); });
  env_.timer->AddEventAfter(traversal_interval_ms_, &PGCommand::TimerTriggerTraversal, this);
  QN_LOG(debug) << "Running in timer: Traversal end.";
}

void PGCommand::Traversal() {
  QN_LOG(debug) << "Running the command thread: Traversal start.";
  for (auto it = cmd_ctx_map_.begin(); it != cmd_ctx_map_.end();) {
    PGCommandCtx* ctx = it->second.get();
    ORVO_ASSERT(ctx != nullptr);
    if (ctx->in_flight()) {
      QN_LOG(debug) << "PG cmd_idx(" << ctx->cmd_idx << ") cmd_id(" << ctx->cmd_id
                    << ") in_flight(1).";
      ++it;
      continue;
    }
    Drive(ctx);
    if (ctx->ShouldPullingContinue()) {
      ++it;
      continue;
    }
    std::unique_ptr<PGCommandCtx> ended = std::move(it->second);
    it = cmd_ctx_map_.erase(it);
    auto pg_entry = pg_cmd_id_map_.find(ended->pg.pg_id);
    if (pg_entry != pg_cmd_id_map_.end() && pg_entry->second == ended->cmd_id) {
      pg_cmd_id_map_.erase(pg_entry);
    }
    // A command whose driver chose no vdisk may go before its queued failure
    // report runs: it reports here instead.
    Report(*ended, false, kPGCommandFailed);
  }
  ScrubTasksKick();
  QN_LOG(debug) << "Running the command thread: Traversal end.";
}

}  // namespace dovex::orvo::store::qn
