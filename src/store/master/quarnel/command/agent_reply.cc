// The answer of one agent call of a PG command, on the command thread: the
// vdisk's result for the command's continuation, the progress it records
// in the command, the chunk-id marks it raises on the PG, and the send's
// record stored into the PG's slot of the kind.
#include "common/peer_text.h"
#include "orvo_log.h"
#include "store/master/quarnel/command/detail/agent_calls.h"
#include "store/master/quarnel/command/pg_command.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"

namespace dovex::orvo::store::qn {
namespace {

// "QNA busy." answers report progress like success.
constexpr uint32_t kAgentBusy = 12210;
// The refusal codes count only where a case of InterpretAnswer tests for them: 12107 on copies,
// 12138 on checks. On another kind the same number fails IsProgress and becomes kVdiskFailed.
constexpr uint32_t kAgentDiskFull = 12107;
constexpr uint32_t kAgentInconsistentChunk = 12138;

bool IsProgress(uint32_t r) { return r == 0 || r == kAgentBusy; }

// The casts are unchecked, so this grouping must match the response types SndCmdAsync creates for
// each kind. The default serves the two check kinds.
AgentAnswer AnswerOfCall(const AdapterAsyncCtx& call) {
  switch (call.ctx.cmd_idx) {
    case kCmdSeal:
    case kCmdForceSeal:
    case kCmdMigrationSeal:
      return AnswerOf(static_cast<const ::store::SealPGResponse&>(*call.response));
    case kCmdRecover:
    case kCmdBackfill:
    case kCmdMigration:
      return AnswerOf(static_cast<const ::store::RecoveryPGResponse&>(*call.response));
    default:
      return AnswerOf(static_cast<const ::store::PGFastCheckResponse&>(*call.response));
  }
}

}  // namespace

// Runs as a task queued by HandleAdapterCmdAsync. It settles the result, runs the continuation,
// stores the record and only then takes the call out of the pool. The shared pointer keeps
// controller, response and record alive through all these steps.
void PGCommand::HandleAdapterCmdReply(const std::shared_ptr<AdapterAsyncCtx>& call) {
  ORVO_ASSERT(call != nullptr);
  const PGCommandCtx& sent = call->ctx;
  const rpc::Controller& cntl = call->cntl;
  QN_LOG(info) << "Cmd(" << sent.cmd_id << "), cmd_idx(" << sent.cmd_idx << "), pg to vdisk("
               << call->vdisk_id << "): " << sent.pg << ", result:" << (cntl.Failed() ? 0 : 1)
               << common::PeerText{cntl.ErrorText()} << ".";
  // The RPC layer's code for now. InterpretAnswer replaces it with the agent's r, so after a
  // failed call the record keeps the RPC error.
  call->record.result = cntl.ErrorCode();
  int32_t result = kVdiskFailed;
  if (cntl.Failed()) {
    adapter_.CloseChannelByEndpoint(call->addr);
  } else if (sent.cmd_idx <= kCmdRecoverCheck) {
    result = InterpretAnswer(*call);
  }
  SndCmdAyncCb cb = call->cb;
  // The continuation gets the command as it was sent. Marks moved by InterpretAnswer are in the
  // registered command, which has to be looked up by cmd_id.
  cb(result, call->vdisk_id, sent);
  pgs().UpdatePGComandInfoInUpdate(sent.pg.pg_id, call->record);
  adapter_.ReleaseFromCtxPool(call.get());
}

int32_t PGCommand::InterpretAnswer(AdapterAsyncCtx& call) {
  const PGCommandCtx& sent = call.ctx;
  const SafePGInfo& pg = sent.pg;
  const uint32_t vdisk_id = call.vdisk_id;
  const AgentAnswer answer = AnswerOfCall(call);
  PGCommandInfo& record = call.record;
  // Exactly 100 counts as done, and the value is returned only after r has passed IsProgress: r =
  // 12210 with rate 40 gives kVdiskRunning, r = 0 with rate 100 gives kVdiskDone.
  const int32_t done_or_running = answer.rate == 100 ? kVdiskDone : kVdiskRunning;

  switch (sent.cmd_idx) {
    case kCmdSeal:
    case kCmdMigrationSeal:
    case kCmdForceSeal: {
      const bool force = sent.cmd_idx == kCmdForceSeal;
      const char* what = force ? "handle send force seal pg to vdisk(" : "handle send seal pg to vdisk(";
      QN_LOG(info) << "Cmd(" << sent.cmd_id << "), " << what << vdisk_id << "): " << pg
                   << ", result:" << answer.r << ".";
      record.result = static_cast<int32_t>(answer.r);
      if (!IsProgress(answer.r)) return kVdiskFailed;
      record.valid = true;
      UpdateCtxMaxSealedChunkId(sent.cmd_id, answer.last_chunk_id);
      record.complete_percent = answer.rate;
      // Below 100 only the command's own msc moves. With rate 60 and last_chunk_id 500 the PG
      // keeps its marks; with rate 100 and 900 the matching shards, the target and the PG's sealed
      // mark are all set to 900.
      if (answer.rate == 100) {
        // The sealed shards now hold every chunk up to the sealed mark.
        const int32_t sealed_state = force ? ISS_UPIG : ISS_UPED;
        // The states compared are those of the copy taken at the send, not the PG's present ones.
        for (const auto& [shard_vdisk, shard] : pg.init_set) {
          if (shard.shard_fsm != sealed_state) continue;
          if (force) {
            QN_LOG(info) << "Cmd(" << sent.cmd_id << "), " << shard
                         << "set seal chunk id: " << answer.last_chunk_id << ".";
          }
          pgs().SetShardMaxChunkIdAsync(pg.pv, pg.pg_id, shard_vdisk, answer.last_chunk_id);
        }
        // The target is set by itself because the loop skips it when it is in another state, such
        // as ISS_UPSL.
        pgs().SetShardMaxChunkIdAsync(pg.pv, pg.pg_id, vdisk_id, answer.last_chunk_id);
        pgs().SetPGSealedChunkIdAsync(pg.pv, pg.pg_id, answer.last_chunk_id);
      }
      QN_LOG(info) << "Cmd(" << sent.cmd_id << "), " << what << vdisk_id << "): " << pg
                   << ", complete:" << answer.rate << "%, last chunk id:" << answer.last_chunk_id
                   << ".";
      return done_or_running;
    }
    case kCmdRecover:
    case kCmdBackfill:
    case kCmdMigration: {
      const uint64_t first =
          static_cast<const ::store::RecoveryPGRequest&>(*call.request).first_chunk_id();
      QN_LOG(info) << "Cmd(" << sent.cmd_id << "), handle send recover pg to vdisk(" << vdisk_id
                   << "), start_chunk_id(" << first << "): " << pg << ", result:" << answer.r
                   << ".";
      record.result = static_cast<int32_t>(answer.r);
      // Tested before IsProgress, which would turn 12107 into a plain kVdiskFailed.
      if (answer.r == kAgentDiskFull) return kVdiskFull;
      if (!IsProgress(answer.r)) return kVdiskFailed;
      record.valid = true;
      record.complete_percent = answer.rate;
      // Unlike a seal, a copy sets the target's mark on each progress answer, not just at 100. The
      // command's own copy is set too: for a target held by one set only, an answer with
      // last_chunk_id 1200 makes a later send from the registered command start at 1200.
      pgs().SetShardMaxChunkIdAsync(pg.pv, pg.pg_id, vdisk_id, answer.last_chunk_id);
      UpdateCtxFinishedChunkId(sent.cmd_id, vdisk_id, answer.last_chunk_id);
      QN_LOG(info) << "Cmd(" << sent.cmd_id << "), handle send recover pg to vdisk(" << vdisk_id
                   << "), start_chunk_id(" << first << "): " << pg << ", complete:" << answer.rate
                   << "%, last chunk id:" << answer.last_chunk_id << ".";
      return done_or_running;
    }
    default: {
      QN_LOG(info) << "Cmd(" << sent.cmd_id << "), handle send check pg to vdisk(" << vdisk_id
                   << "), start_chunk_id(0): " << pg << ", result:" << answer.r << ".";
      record.result = static_cast<int32_t>(answer.r);
      if (answer.r == kAgentInconsistentChunk) {
        QN_LIMITED_LOG(inconsistent_check_lines_, warning)
            << "Cmd(" << sent.cmd_id << "), handle send check pg to vdisk(" << vdisk_id
            << "), start_chunk_id(0): " << pg << ", result:" << answer.r << ".";
        return kVdiskInconsistent;
      }
      if (!IsProgress(answer.r)) return kVdiskFailed;
      record.valid = true;
      record.complete_percent = answer.rate;
      // A check moves only the command's own mark; the PG's shard marks stay as they are.
      UpdateCtxFinishedChunkId(sent.cmd_id, vdisk_id, answer.last_chunk_id);
      QN_LOG(info) << "Cmd(" << sent.cmd_id << "), handle send check pg to vdisk(" << vdisk_id
                   << "), start_chunk_id(0): " << pg << ", complete:" << answer.rate
                   << "%, last chunk id:" << answer.last_chunk_id << ".";
      return done_or_running;
    }
  }
}

}  // namespace dovex::orvo::store::qn
