// The PG command layer: the PG machines' decisions (seal, force seal,
// migration seal, recover, back-fill, migrate, fast-check, scrub, repair)
// become asynchronous calls on the agents beside the storage nodes, and the
// agents' answers come back to the machines through their callbacks and the
// pool event queue.
//
// One thread, the PG command thread (a one-worker pool), runs every command
// task, agent answer, continuation, failure report, traversal pass and scrub
// step, one at a time in submission order; nothing here takes a lock. The
// requests run on the update thread (the machines' actions): they copy what
// they need of the PG, read the sessions of its vdisks there, and post.
//
// A command (PGCommandCtx) is registered under its id, one per PG: a newer
// request of the PG replaces it, and a replaced command that had not ended
// reports (is_discard true, ret 3). Otherwise it reports once, when its last
// chosen vdisk ends: the seal kinds and the fast checks through one primary,
// the recover kinds through every qualifying shard. Every command reports
// exactly once: also when its driver found no vdisk, when the traversal
// removes it, and when the command thread refuses its request (then at once,
// on the requester's thread). Nothing reports after the layer has started
// to shut down.
//
// Every qn_pgfsm_timer_interval_msecs (read once, at construction; at least
// 100 ms) the traversal drives again every command that has no call out (a
// vdisk that answered "still running" gets the command again), removes the
// ended ones and kicks the scrub and repair commands. A data copy (recover,
// back-fill, migration) holds recovery bandwidth until its end is known, so
// one whose vdisk answered "still copying" is also driven again
// qn_pgcmd_timer_interval_msecs (read each time; at least 100 ms) after that
// answer, one such drive armed at a time.
//
// Scrub and repair: one ScrubCmdCtx per PG while the PG's scrub machine runs
// one; it is sent at every traversal that finds no call of it out, a scrub
// resuming at the chunk the agent last reported, until an answer ends it;
// the end reaches the scrub machine as SE_TCMP or SE_TFAI. Answers are
// matched to their context by task id.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "store/master/quarnel/command/chunk_server_adapter.h"
#include "store/master/quarnel/command/pg_command_ctx.h"
#include "store/master/quarnel/command/scrub_cmd_ctx.h"
#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/pg_management/pg_command_layer.h"

namespace dovex::orvo::store {
class LeaderFence;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

class CDMapMgt;
class CommandGate;
class PGMgt;
class PoolEventCollect;
class QuarnelUpdate;
class ScrubScheduler;
class TopologyWrapper;
struct AdapterAsyncCtx;
struct ScrubCmdAsyncCtx;

class PGCommand : public PGCommandLayer {
 public:
  // The neighbours; every pointer outlives the layer.
  struct Setup {
    MasterEnv env;                        // timer (the traversal), update thread
    PGMgt* pgs = nullptr;                 // null: PGMgt::GetInstance()
    PoolEventCollect* events = nullptr;   // null: PoolEventCollect::GetInstance()
    TopologyWrapper* topology = nullptr;  // null: TopologyWrapper::GetInstance()
    CDMapMgt* maps = nullptr;             // null: CDMapMgt::GetInstance()
    ScrubScheduler* scrubs = nullptr;     // null: ScrubScheduler::GetInstance()
    LeaderFence* fence = nullptr;         // null: LeaderFence::GetInstance()
  };

  // The process's layer over MasterEnv::Process() and the process's
  // managers, built on first use.
  static PGCommand& GetInstance();

  explicit PGCommand(const Setup& setup);
  // Closes the door to agent completions (calls still out free their own
  // records when they end), stops the command thread without running what
  // it still holds, and frees every command without calling back.
  ~PGCommand() override;
  PGCommand(const PGCommand&) = delete;
  PGCommand& operator=(const PGCommand&) = delete;

  // Starts the command thread and arms the first traversal; true, also when
  // started already. A thread that cannot start is a failed check.
  bool Init() override;

  // ---- requests (update thread) ----
  void SealPG(const SafePGInfo& pg, PGCommandCallback cb) override;
  void ForceSealPG(const SafePGInfo& pg, PGCommandCallback cb) override;
  void MigrationSealPG(const SafePGInfo& pg, PGCommandCallback cb) override;
  void RecoverPG(const SafePGInfo& pg, PGCommandCallback cb) override;
  void BackfillPG(const SafePGInfo& pg, PGCommandCallback cb) override;
  void MigrationPG(const SafePGInfo& pg, PGCommandCallback cb) override;
  void RecoverCheck(const SafePGInfo& pg, PGCommandCallback cb) override;
  void MigrationCheck(const SafePGInfo& pg, PGCommandCallback cb) override;
  // The entries of the families: kinds 0 and 4; 1, 2 and 5; 6 and 7.
  void SealPGWithCmdIdx(const SafePGInfo& pg, int cmd_idx, PGCommandCallback cb);
  void RecoverWithCmdIdx(const SafePGInfo& pg, int cmd_idx, PGCommandCallback cb);
  void CheckWithCmdIdx(const SafePGInfo& pg, int cmd_idx, PGCommandCallback cb);

  // ---- scrub and repair (any thread: each posts one task) ----
  // The PG's scrub (deep when its pool's task is) or repair starts, when
  // its pool has a scrub task; without one the PG's context goes.
  void SubmitScrubPG(uint32_t pg_id) override;
  void SubmitRepairPGChunks(uint32_t pg_id) override;
  void ScrubCmdCtxAddAsync(uint32_t pg_id, const ScrubCmdCtx& ctx);
  void ScrubCmdCtxDelAsync(uint32_t pg_id) override;

  // ---- the command thread ----
  // Queues `task` on the command thread; false (the task dropped unrun) when
  // the thread does not take it.
  bool Post(std::function<void()> task);
  // The traversal's timer event: posts one pass and arms the next.
  void TimerTriggerTraversal();

  // Read on the command thread (tests, benchmarks).
  size_t registered() const { return cmd_ctx_map_.size(); }
  bool IsCmdExist(uint64_t cmd_id) const { return cmd_ctx_map_.count(cmd_id) != 0; }
  size_t calls_out() const { return adapter_.calls_out(); }
  std::optional<ScrubCmdCtx> ScrubCtxOf(uint32_t pg_id) const;

 private:
  friend class ChunkServerAdapter;  // hands the answers of its calls over

  // ---- requests (pg_command_requests.cc) ----
  void Request(uint32_t kind, const SafePGInfo& pg, PGCommandCallback cb);
  // The request task: registers the command, replacing the PG's previous
  // one, drives it once, and removes it when it ended within the drive.
  void RunRequest(std::unique_ptr<PGCommandCtx> ctx);
  void WillSealPGContinue(PGCommandCtx* ctx);
  void WillForceSealPGContinue(PGCommandCtx* ctx);
  // The seal and fast-check continuation: ends the command with the
  // primary's first answer other than 1.
  void SinglePrimaryContinue(int32_t ret, uint32_t vdisk_id, const PGCommandCtx& sent,
                             const char* ignore_text, const char* end_text);
  // Sends to `vdisk_id` with the continuation of the command's kind.
  void Send(PGCommandCtx* ctx, uint32_t vdisk_id);
  // The continuation a send of `ctx` gets.
  SndCmdAyncCb ContinuationOf(const PGCommandCtx& ctx);

  // ---- the recover kinds (pg_command_recover.cc) ----
  void WillRecoverPGContinue(PGCommandCtx* ctx);
  void RecoverContinue(int32_t ret, uint32_t vdisk_id, const PGCommandCtx& sent);
  // Drives the copy again qn_pgcmd_timer_interval_msecs from now, unless
  // such a drive is armed already; then only if it still pulls and has no
  // call out.
  void AskAgainSoon(PGCommandCtx* ctx);

  // ---- the fast checks (pg_command_check.cc) ----
  void WillCheckPGContinue(PGCommandCtx* ctx);

  // ---- the registry (pg_command.cc) ----
  void PushPGCmdCtx(std::unique_ptr<PGCommandCtx> ctx);
  PGCommandCtx* GetPGCmdCtxById(uint64_t cmd_id);
  // Unregisters the command (its PG's entry too) and hands it back; null
  // when the id is absent.
  std::unique_ptr<PGCommandCtx> DelPGCmdCtxById(uint64_t cmd_id);
  // Makes the command the PG's current one; the previous one is dropped,
  // reporting (true, 3) when it had not ended.
  void UpdatePGTaskAndCancelOldTask(uint32_t pg_id, const PGCommandCtx& ctx);
  // Progress an answer carries into the command's copy of the PG.
  void UpdateCtxMaxSealedChunkId(uint64_t cmd_id, uint64_t chunk_id);
  void UpdateCtxFinishedChunkId(uint64_t cmd_id, uint32_t vdisk_id, uint64_t chunk_id);
  // Posts the report of result 2 for a command whose driver chose no vdisk.
  void ReportCmdFailAsync(uint64_t cmd_id);
  // Calls the command's callback once: later calls do nothing.
  void Report(PGCommandCtx& ctx, bool is_discard, int ret);
  // Drives the command by its kind (none for kCmdNone).
  void Drive(PGCommandCtx* ctx);
  // The traversal pass (pg_command_traversal.cc).
  void Traversal();

  // ---- answers (command thread) ----
  void HandleAdapterCmdReply(const std::shared_ptr<AdapterAsyncCtx>& call);
  // The vdisk's result from the agent's answer to a call whose controller
  // did not fail; records progress in the command and the PG's marks.
  int32_t InterpretAnswer(AdapterAsyncCtx& call);
  void HandleScrubCmdReply(const std::shared_ptr<ScrubCmdAsyncCtx>& call);

  // ---- scrub and repair (pg_command_scrub.cc) ----
  void SubmitScrub(uint32_t pg_id, bool repair);
  void ScrubCmdCtxAdd(uint32_t pg_id, const ScrubCmdCtx& ctx);
  void ScrubCmdCtxDel(uint32_t pg_id);
  void ScrubCmdCtxSetStop(uint32_t pg_id);
  void ScrubTasksKick();
  void PGScrubTaskKick(const ScrubCmdCtx& ctx, const std::optional<SafePGInfo>& pg);
  static bool ScrubPGTaskNeedCancel(const ScrubCmdCtx& ctx, const SafePGInfo& pg);
  void ProcessScrubReturn(const SafePGInfo& pg, int ret);

  PGMgt& pgs();
  PoolEventCollect& events();
  CDMapMgt& maps();
  ScrubScheduler& scrubs();

  MasterEnv env_;
  // Once this master may no longer lead, the command thread runs nothing
  // and no call to an agent leaves, not even a retry of one already out.
  LeaderFence* fence_;
  PGMgt* pgs_;
  PoolEventCollect* events_;
  TopologyWrapper* topology_;
  CDMapMgt* maps_;
  ScrubScheduler* scrubs_;

  // Command id -> the command; owned.
  std::unordered_map<uint64_t, std::unique_ptr<PGCommandCtx>> cmd_ctx_map_;
  // PG id -> the id of its command.
  std::map<uint32_t, uint64_t> pg_cmd_id_map_;
  // PG id -> its scrub or repair command.
  std::map<uint32_t, ScrubCmdCtx> scrub_cmd_ctx_map_;
  ChunkServerAdapter adapter_;
  const uint32_t traversal_interval_ms_;

  // The last command id handed out (PGCommandCtx::AlloCmdId); command
  // thread, so one layer's ids start at 1 and never repeat.
  uint64_t cmd_id_generator = 0;
  uint64_t last_task_id_ = 0;  // command thread; the first scrub task is 1
  // The warning of a check answered "inconsistent chunk": the agent answers
  // so for as long as the chunk stays inconsistent, at every retry.
  PeerLineLimit inconsistent_check_lines_;

  std::unique_ptr<QuarnelUpdate> cmd_tp_;  // null until Init
  std::shared_ptr<CommandGate> gate_;      // agent completions reach cmd_tp_ through it
  std::atomic<bool> stopping_{false};      // tasks still queued do nothing
};

}  // namespace dovex::orvo::store::qn
