// The scrub scheduler: at most one scrub or repair task per pool, kept in
// memory only, and the store of the chunk scrub results storage nodes push.
//
// A task plans some or all of its pool's PGs on the scrub machine (SE_PFSC
// for a scrub, SE_PFRP for a repair). Every qn_scrub_kick_period_ms a kick
// (timer thread) posts one scheduling pass per running task to the update
// thread: the pass counts the pool's PGs by scrub state into the task's
// progress, gives waiting PGs a slot (SE_TSCH) while fewer than the task's
// max_parallel run, and removes the task once every PG of the pool is back
// in S_CMP. Deleting a task resets every PG of the pool (SE_RSET) first. The
// scheduler never talks to agents: the scrub machine's actions start the PG
// commands, which ask QueryTaskCtxByPoolId for the task's parameters.
//
// Completions (callables taking a result code: 0, 12201 "pool is not
// exist", 12206 "conflict scrub task found", 12207 "scrub task not found",
// 12204 when the update thread refuses the work) run exactly once: refusals
// on the scheduler's own one-thread pool, successes on the update thread.
//
// Locks: tasks_lock_ guards the tasks, results_lock_ the results; never both
// at once. Functions given to the queries run under the shared lock and must
// not call an operation that changes the same store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>

#include "store/chunk_scrub_result.h"
#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/env/peer_line_limit.h"

namespace dovex::orvo::store::qn {

class PGMgt;
class PoolEventCollect;
class PoolManager;
class QuarnelUpdate;

enum ScrubTaskStatus : uint8_t {
  kScrubTaskInit = 0,      // created; its planning events not applied yet
  kScrubTaskRunning = 1,   // the kick schedules it
  kScrubTaskDeleting = 2,  // deletion under way
};

// The pool's PGs by scrub state, as the last scheduling pass counted them.
struct ScrubTaskProgress {
  uint32_t wait = 0;            // S_WSCH, S_WRSCH
  uint32_t finished = 0;        // S_CMP
  uint32_t wait_retry = 0;      // S_WRSCR, S_WRREP
  uint32_t scrub_running = 0;   // S_SRUN, S_SCMP
  uint32_t repair_running = 0;  // S_RPRUN
};

struct ScrubTaskCtx {
  ScrubTaskStatus status = kScrubTaskInit;
  uint8_t pool_id = 0;
  bool is_deep = false;
  uint32_t max_parallel = 0;  // qn_max_parallel_for_scrub when the task was made
  ScrubTaskProgress progress;
  bool repair_only = false;
};

class ScrubScheduler {
 public:
  using Done = std::function<void(int result)>;
  using TaskFn = std::function<void(const ScrubTaskCtx&)>;
  using ResultFn = std::function<void(const QNChunkScrubResult&)>;
  // One push's results, by chunk id.
  using ResultSet = std::set<QNChunkScrubResult>;

  struct Setup {
    MasterEnv env;                       // timer (the kick), update thread
    PGMgt* pgs = nullptr;                // null: PGMgt::GetInstance()
    PoolEventCollect* events = nullptr;  // null: PoolEventCollect::GetInstance()
    PoolManager* pools = nullptr;        // null: PoolManager::GetInstance()
  };

  // The process's scheduler over MasterEnv::Process(), built on first use.
  static ScrubScheduler& GetInstance();

  explicit ScrubScheduler(const Setup& setup);
  ~ScrubScheduler();
  ScrubScheduler(const ScrubScheduler&) = delete;
  ScrubScheduler& operator=(const ScrubScheduler&) = delete;

  // Starts the scheduler's one-thread pool and, unless `no_kick`, arms the
  // first kick. 0; -1 when the pool cannot start (start-up then fails).
  int init(bool no_kick);

  // ---- tasks (update thread: the console's commands) ----
  // Creates the pool's task and plans `pgs` (every PG of the pool when
  // empty; ids of other pools are ignored); `done` gets 0, 12201 or 12206.
  // The form by name resolves the pool first (12201 when none has it).
  void AddScrubTaskAsync(uint8_t pool_id, const std::set<uint32_t>& pgs, bool deep,
                         bool repair_only, Done done);
  void AddScrubTaskAsync(const std::string& pool_name, const std::set<uint32_t>& pgs, bool deep,
                         bool repair_only, Done done);
  // Resets every PG of the pool and removes its task; `done` gets 0 or
  // 12207 (also for a name that names no pool).
  void DelScrubTaskAsync(uint8_t pool_id, Done done);
  void DelScrubTaskAsync(const std::string& pool_name, Done done);
  // Calls `fn` for every task, ascending pool id; the number of tasks.
  size_t ForEachScrubTask(const TaskFn& fn);
  // Calls `fn` with the pool's task and returns true; false when it has none.
  bool QueryTaskCtxByPoolId(uint8_t pool_id, const TaskFn& fn);

  // The kick (timer thread): one scheduling pass per running task, then the
  // next kick unless `no_kick`.
  void Kick();

  // ---- results (scrub_results.cc) ----
  // Results kept of one PG, and of all PGs together (about 0.3 to 0.6 KB
  // each): a chunk with a faulty scrub result is rare, and a repair names
  // its PG's chunks in one request.
  static constexpr size_t kMaxScrubResultsPerPG = 4096;
  static constexpr size_t kMaxScrubResults = 262144;

  // One push, applied as a whole: a record with result flags 0 removes the
  // chunk's stored result, any other replaces it. A result of a chunk not
  // stored yet is dropped, with a limited line, when its PG or the store
  // already holds its bound of results.
  void ScrubResultUpdate(const ResultSet& results);
  // Removes one stored result; a PG or pool left without any goes too.
  void ScrubResultDelete(uint64_t chunk_id, uint32_t pg_id);
  void ScrubResultCleanAll();
  // Drops the PG's results (its pool's entry stays, maybe empty).
  void ScrubResultCleanByPGId(uint32_t pg_id);
  void ScrubResultCleanByPoolId(uint8_t pool_id);
  // Each calls `fn` (may be empty) for the results it covers in ascending
  // pool, PG and chunk id, and returns how many it covered.
  uint64_t ForEachChunkScrubResult(const ResultFn& fn);
  uint64_t ForEachScrubResultOfChunkByPoolId(uint8_t pool_id, const ResultFn& fn);
  uint64_t ForEachScrubResultOfChunkByPGId(uint32_t pg_id, const ResultFn& fn);
  // How many results are stored.
  size_t ScrubResultCount();
  // Calls `fn` with the chunk's stored result and returns true; false when
  // there is none.
  bool QueryScrubResult(uint32_t pg_id, uint64_t chunk_id, const ResultFn& fn);

 private:
  int AddTask(const ScrubTaskCtx& task);
  int DelTask(uint8_t pool_id, ScrubTaskCtx* out);
  int TaskUpdateState(uint8_t pool_id, ScrubTaskStatus status);
  int TaskUpdateProgress(uint8_t pool_id, const ScrubTaskProgress& progress);
  // On the update thread: queues `event` of `machine` for the pool's PGs (of
  // `pgs` when not empty), runs an event cycle and calls done(0); when the
  // update thread refuses, done(12204).
  void SendPGEventAndRunActionAsync(uint8_t pool_id, std::set<uint32_t> pgs, int32_t machine,
                                    int32_t event, Done done);
  // Posts the scheduling pass of the task to the update thread.
  void ScheduleTasks(const ScrubTaskCtx& task);
  void SchedulePass(const ScrubTaskCtx& task);
  // Runs done(result) on the scheduler's pool (on this thread when the pool
  // does not take it); nothing for an empty done.
  void Refuse(const Done& done, int result);

  void ScrubResultDoUpdate(const QNChunkScrubResult& result);
  void ScrubResultDoDelete(uint64_t chunk_id, uint32_t pg_id);

  PGMgt& pgs();
  PoolEventCollect& events();
  PoolManager& pools();

  MasterEnv env_;
  PGMgt* pgs_;
  PoolEventCollect* events_;
  PoolManager* pools_;

  std::shared_mutex tasks_lock_;
  std::map<uint8_t, ScrubTaskCtx> tasks_;
  std::shared_mutex results_lock_;
  using PGResults = std::map<uint64_t, QNChunkScrubResult>;  // chunk id -> result
  // pool id -> PG id -> chunk id -> result.
  std::map<uint8_t, std::map<uint32_t, PGResults>> results_;
  size_t result_count_ = 0;          // results in results_
  PeerLineLimit pg_full_lines_;      // a result dropped at kMaxScrubResultsPerPG
  PeerLineLimit store_full_lines_;   // a result dropped at kMaxScrubResults
  std::unique_ptr<QuarnelUpdate> tp_;  // null until init
  bool no_kick_ = false;
};

}  // namespace dovex::orvo::store::qn
