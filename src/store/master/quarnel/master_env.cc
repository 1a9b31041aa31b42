/*
 * Wires a MasterEnv to the process-wide instances; it stores only their addresses, and the update
 * pool still needs its Init before it takes work.
 */
#include "store/master/quarnel/master_env.h"

#include "store/master/common/db_client.h"
#include "store/master/quarnel/console_reply.h"
#include "store/master/quarnel/quarnel_timer.h"
#include "store/master/quarnel/quarnel_update.h"

namespace dovex::orvo::store::qn {

MasterEnv MasterEnv::Process() {
  MasterEnv env;
  env.timer = &QuarnelTimer::GetInstance();
  env.update = &QuarnelUpdate::GetInstance();
  env.store = &DBClient::GetInstance();
  env.answers = &AnswerPool::GetInstance();
  return env;
}

}  // namespace dovex::orvo::store::qn
