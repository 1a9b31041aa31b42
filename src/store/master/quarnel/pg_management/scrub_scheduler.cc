// The scrub scheduler's tasks: creation and planning, deletion and reset,
// and the periodic scheduling passes.
#include "store/master/quarnel/pg_management/scrub_scheduler.h"

#include <mutex>
#include <vector>

#include "common/error_code.h"
#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/pg_management/pool_event_collect.h"
#include "store/master/quarnel/pool/pool_manager.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::store::qn {


ScrubScheduler& ScrubScheduler::GetInstance() {
  static ScrubScheduler instance([] {
    Setup setup;
    setup.env = MasterEnv::Process();
    return setup;
  }());
  return instance;
}

ScrubScheduler::ScrubScheduler(const Setup& setup)
    : env_(setup.env), pgs_(setup.pgs), events_(setup.events), pools_(setup.pools) {}

ScrubScheduler::~ScrubScheduler() {
  if (tp_ != nullptr) tp_->Stop();
}

// A part the setup left null is looked up as the process instance at each use, not at
// construction; a part the setup names is used in its place.
PGMgt& ScrubScheduler::pgs() { return pgs_ != nullptr ? *pgs_ : PGMgt::GetInstance(); }
PoolEventCollect& ScrubScheduler::events() {
  return events_ != nullptr ? *events_ : PoolEventCollect::GetInstance();
}
PoolManager& ScrubScheduler::pools() {
  return pools_ != nullptr ? *pools_ : PoolManager::GetInstance();
}

// Starts the thread pool that delivers refusals and, unless no_kick is set, the first timer for
// Kick. The pool is kept only once its Init succeeded; on failure -1 is returned with no timer
// armed.
int ScrubScheduler::init(bool no_kick) {
  auto pool = std::make_unique<QuarnelUpdate>(nullptr, "scrub scheduler pool");
  if (!pool->Init()) {
    QN_LOG(error) << "Scrub scheduler pool cannot start.";
    return -1;
  }
  tp_ = std::move(pool);
  no_kick_ = no_kick;
  if (!no_kick) {
    env_.timer->AddEventAfter(
        MasterConfig::GetInstance().Get(&common::Configs::qn_scrub_kick_period_ms),
        &ScrubScheduler::Kick, this);
  }
  return 0;
}

// Reports a refusal through the pool rather than from within the caller's own call. Without a
// pool, or when it does not take the job, done runs at once on the calling thread, so a caller
// must not hold a lock that done needs.
void ScrubScheduler::Refuse(const Done& done, int result) {
  if (!done) return;
  if (tp_ == nullptr || !tp_->Submit([done, result] { done(result); })) done(result);
}

// A pool has at most one task: the test and the insert share one exclusive lock, so of two adds at
// the same time one gets the conflict.
int ScrubScheduler::AddTask(const ScrubTaskCtx& task) {
  std::unique_lock<std::shared_mutex> lock(tasks_lock_);
  if (tasks_.count(task.pool_id) != 0) {
    QN_LOG(error) << "Conflict Task for pool(" << uint32_t(task.pool_id) << ") found.";
    return error::QN_ERR_CONFLICT_SCRUB_TASK_FOUND;
  }
  tasks_.emplace(task.pool_id, task);
  QN_LOG(info) << "Added Scrub Task CTX for pool(" << uint32_t(task.pool_id) << ").";
  return 0;
}

int ScrubScheduler::DelTask(uint8_t pool_id, ScrubTaskCtx* out) {
  std::unique_lock<std::shared_mutex> lock(tasks_lock_);
  auto it = tasks_.find(pool_id);
  if (it == tasks_.end()) return error::QN_ERR_SCRUB_TASK_NOT_FOUND;
  if (out != nullptr) *out = it->second;
  tasks_.erase(it);
  QN_LOG(info) << "Deleted Scrub Task CTX for pool(" << uint32_t(pool_id) << ").";
  return 0;
}

int ScrubScheduler::TaskUpdateState(uint8_t pool_id, ScrubTaskStatus status) {
  std::unique_lock<std::shared_mutex> lock(tasks_lock_);
  auto it = tasks_.find(pool_id);
  if (it == tasks_.end()) return error::QN_ERR_SCRUB_TASK_NOT_FOUND;
  it->second.status = status;
  return 0;
}

int ScrubScheduler::TaskUpdateProgress(uint8_t pool_id, const ScrubTaskProgress& progress) {
  std::unique_lock<std::shared_mutex> lock(tasks_lock_);
  auto it = tasks_.find(pool_id);
  if (it == tasks_.end()) return error::QN_ERR_SCRUB_TASK_NOT_FOUND;
  it->second.progress = progress;
  return 0;
}

// fn runs under the shared lock and must not call AddTask, DelTask or the update methods, which
// would wait for that lock forever. A null fn only counts.
size_t ScrubScheduler::ForEachScrubTask(const TaskFn& fn) {
  std::shared_lock<std::shared_mutex> lock(tasks_lock_);
  if (fn) {
    for (const auto& entry : tasks_) fn(entry.second);
  }
  return tasks_.size();
}

bool ScrubScheduler::QueryTaskCtxByPoolId(uint8_t pool_id, const TaskFn& fn) {
  std::shared_lock<std::shared_mutex> lock(tasks_lock_);
  auto it = tasks_.find(pool_id);
  if (it == tasks_.end()) return false;
  if (fn) fn(it->second);
  return true;
}

// Posts one event to the chosen PGs and runs the external events in the same job on the update
// thread; done(0) follows that run. An empty pg_ids means every PG of the pool, and ids outside
// the pool are ignored. done is called unchecked and must not be empty.
void ScrubScheduler::SendPGEventAndRunActionAsync(uint8_t pool_id, std::set<uint32_t> pg_ids,
                                                  int32_t machine, int32_t event, Done done) {
  env_.update->Submit(
      [this, pool_id, pg_ids = std::move(pg_ids), machine, event, done] {
        for (const auto& entry : pgs().GetAllPGsByPoolId(pool_id)) {
          if (!pg_ids.empty() && pg_ids.count(entry.first) == 0) continue;
          events().PoolPGExternEventNotify(entry.first, machine, event);
        }
        pgs().FsmRunExternalEvent();
        done(0);
      },
      [done](QuarnelUpdate::Refusal) { done(error::QN_ERR_QUARNEL_NOT_LEADER); });
}

// Adds the task in kScrubTaskInit, then plans its PGs. Kick passes over a task in that state: a
// pass run before the events could find the PGs still in S_CMP, take the pool as finished and
// delete the task. The task turns kScrubTaskRunning only once planning is done.
void ScrubScheduler::AddScrubTaskAsync(uint8_t pool_id, const std::set<uint32_t>& pg_ids,
                                       bool deep, bool repair_only, Done done) {
  if (pool_id == 0 || !pools().IsExistPool(pool_id)) {
    return Refuse(done, error::QN_ERR_POOL_NOT_EXIST);
  }
  ScrubTaskCtx task;
  task.status = kScrubTaskInit;
  task.pool_id = pool_id;
  task.is_deep = deep;
  task.max_parallel = static_cast<uint32_t>(
      MasterConfig::GetInstance().Get(&common::Configs::qn_max_parallel_for_scrub));
  task.repair_only = repair_only;
  const int added = AddTask(task);
  if (added != 0) return Refuse(done, added);
  SendPGEventAndRunActionAsync(pool_id, pg_ids, kEventScrubPG, repair_only ? SE_PFRP : SE_PFSC,
                               [this, pool_id, done](int planned) {
                                 if (planned != 0) {
                                   // Nothing was planned: the task goes.
                                   DelTask(pool_id, nullptr);
                                   if (done) done(planned);
                                   return;
                                 }
                                 const int result = TaskUpdateState(pool_id, kScrubTaskRunning);
                                 if (done) done(result);
                               });
}

void ScrubScheduler::AddScrubTaskAsync(const std::string& pool_name,
                                       const std::set<uint32_t>& pg_ids, bool deep,
                                       bool repair_only, Done done) {
  const uint8_t pool_id = pools().IsExistPool(pool_name);
  if (pool_id == 0) return Refuse(done, error::QN_ERR_POOL_NOT_EXIST);
  AddScrubTaskAsync(pool_id, pg_ids, deep, repair_only, std::move(done));
}

// Marks the task first, so that Kick posts no further pass for it, and erases it last: until then
// AddTask still answers with a conflict.
void ScrubScheduler::DelScrubTaskAsync(uint8_t pool_id, Done done) {
  const int marked = TaskUpdateState(pool_id, kScrubTaskDeleting);
  if (marked != 0) return Refuse(done, marked);
  SendPGEventAndRunActionAsync(pool_id, {}, kEventScrubPG, SE_RSET,
                               [this, pool_id, done](int reset) {
                                 // The task goes even when the reset was refused; that error is
                                 // then the one reported.
                                 const int deleted = DelTask(pool_id, nullptr);
                                 if (done) done(reset != 0 ? reset : deleted);
                               });
}

void ScrubScheduler::DelScrubTaskAsync(const std::string& pool_name, Done done) {
  // An unknown name gives id 0, under which AddScrubTaskAsync adds no task, so the caller gets
  // QN_ERR_SCRUB_TASK_NOT_FOUND.
  DelScrubTaskAsync(pools().IsExistPool(pool_name), std::move(done));
}

void ScrubScheduler::Kick() {
  // The running tasks are copied under the lock and posted after it: a pass
  // takes the lock exclusively, and an update thread that runs posted work
  // at once must not find it held.
  std::vector<ScrubTaskCtx> running;
  {
    std::shared_lock<std::shared_mutex> lock(tasks_lock_);
    for (const auto& entry : tasks_) {
      if (entry.second.status == kScrubTaskRunning) running.push_back(entry.second);
    }
  }
  for (const ScrubTaskCtx& task : running) ScheduleTasks(task);
  // Each run arms the next one and reads the period anew, so a changed setting counts from here
  // on.
  if (!no_kick_) {
    env_.timer->AddEventAfter(
        MasterConfig::GetInstance().Get(&common::Configs::qn_scrub_kick_period_ms),
        &ScrubScheduler::Kick, this);
  }
}

void ScrubScheduler::ScheduleTasks(const ScrubTaskCtx& task) {
  env_.update->Submit([this, task] { SchedulePass(task); });
}

namespace {

// A PG may scrub only when whole and up: no recovery or migration shard,
// and every init shard in ISS_UPED.
bool MayScrub(const PGInfo& pg) {
  // A PG without init shards is refused here, as the loop below would let it pass.
  if (!pg.recovery_set.empty() || !pg.migration_set.empty() || pg.init_set.empty()) return false;
  for (const auto& entry : pg.init_set) {
    if (entry.second->shard_fsm != ISS_UPED) return false;
  }
  return true;
}

}  // namespace

// One scheduling pass, on the update thread, where PG records are read without a lock. task is a
// copy made by Kick and serves for pool_id and max_parallel; progress and deletion go to the
// stored task by pool id.
void ScrubScheduler::SchedulePass(const ScrubTaskCtx& task) {
  const uint8_t pool_id = task.pool_id;
  QN_LOG(debug) << "Scrub task scheduler running for pool(" << uint32_t(pool_id) << ").";
  const PGMgt::PGMap& pool_pgs = pgs().GetAllPGsByPoolId(pool_id);
  std::vector<const PGInfo*> by_state[kPGSStateCnt];
  for (const auto& entry : pool_pgs) {
    const uint8_t state = entry.second->pg_fsm_table[kPGScrubFSM];
    // A state out of range joins no list, yet its PG still counts in pool_pgs.size(), so the task
    // cannot finish while it is there.
    if (state < kPGSStateCnt) by_state[state].push_back(entry.second.get());
  }
  ScrubTaskProgress progress;
  progress.wait = uint32_t(by_state[S_WSCH].size() + by_state[S_WRSCH].size());
  progress.finished = uint32_t(by_state[S_CMP].size());
  progress.wait_retry = uint32_t(by_state[S_WRSCR].size() + by_state[S_WRREP].size());
  // S_SCMP still takes a slot: its scrub is over, but the event that moves the PG on is yet to
  // run.
  progress.scrub_running = uint32_t(by_state[S_SRUN].size() + by_state[S_SCMP].size());
  progress.repair_running = uint32_t(by_state[S_RPRUN].size());
  TaskUpdateProgress(pool_id, progress);

  // Also true for a pool without PGs, 0 of 0, whose task ends at its first pass.
  if (progress.finished == pool_pgs.size()) {
    QN_LOG(debug) << "All PG scrub tasks of pool(" << uint32_t(pool_id)
                  << ") are finished. Delete pool task ctx.";
    DelTask(pool_id, nullptr);
    return;
  }
  const uint32_t running = progress.scrub_running + progress.repair_running;
  // Tested before the subtraction, which is unsigned and would wrap: with a limit of 2 and 3
  // running, 2 - 3 gives about 4 billion slots.
  if (task.max_parallel <= running) {
    QN_LOG(debug) << "PG scrub tasks' count of pool(" << uint32_t(pool_id)
                  << ") reaches the max_parallel(" << task.max_parallel << "). Do nothing.";
    return;
  }
  // Repairs waiting first, then scrubs waiting, then their retries; a PG
  // that may not scrub now still takes a slot of this pass.
  uint32_t budget = task.max_parallel - running;
  // With max_parallel 4, one scrub and one repair running, the budget is 2: two PGs in S_WRSCH use
  // it up, and the scrubs and retries wait for a later pass.
  for (int32_t state : {S_WRSCH, S_WSCH, S_WRSCR, S_WRREP}) {
    for (const PGInfo* pg : by_state[state]) {
      if (budget == 0) return;
      --budget;
      if (!MayScrub(*pg)) continue;
      events().PoolPGExternEventNotify(pg->pg_id, kEventScrubPG, SE_TSCH);
      QN_LOG(debug) << "Send schedule task event for pg(" << PGIDFormatter(pg->pg_id) << ")..";
    }
  }
}

}  // namespace dovex::orvo::store::qn
