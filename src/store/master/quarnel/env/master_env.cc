/*
 * Fills an env from the process-wide singletons and turns its posting calls into submissions to
 * the update thread, the delayed one going through the timer first.
 */
#include "store/master/quarnel/env/master_env.h"

#include <utility>

#include "orvo_log.h"
#include "store/master/common/db_client.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::store::qn {

MasterEnv MasterEnv::Process() {
  MasterEnv env;
  env.timer = &QuarnelTimer::GetInstance();
  env.update = &QuarnelUpdate::GetInstance();
  env.store = &DBClient::GetInstance();
  env.answers = &AnswerPool::GetInstance();
  return env;
}

void MasterEnv::Post(std::function<void()> task) const {
  update->Submit(std::move(task), [](QuarnelUpdate::Refusal why) {
    QN_LOG(error) << "task dropped: the update thread is " << RefusalName(why);
  });
}

void MasterEnv::PostAfter(uint32_t msec, std::function<void()> task) const {
  // Only the runner's pointer goes into the timer's closure, so the env this was called on may be
  // gone when the event fires.
  QuarnelUpdate* const to = update;
  timer->AddEventAfter(msec, [to, task = std::move(task)]() mutable {
    MasterEnv env;
    env.update = to;
    env.Post(std::move(task));
  });
}

}  // namespace dovex::orvo::store::qn
