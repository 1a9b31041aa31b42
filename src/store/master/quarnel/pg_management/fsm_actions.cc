/*
 * Holds the action tables as function-local statics, built with empty entries at the first call
 * and kept from then on, so the pointers handed out stay good and entries filled later are seen
 * through them.
 */
#include "store/master/quarnel/pg_management/fsm_actions.h"

#include <array>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/pg_fsm_types.h"

namespace dovex::orvo::store::qn {
namespace {

using ActionTable = std::array<FsmAction, kMaxFsmStates>;

}  // namespace

FsmAction* PGStateActions(int32_t pg_fsm_idx) {
  static std::array<ActionTable, kPGFSMCnt> tables;
  ORVO_ASSERT(pg_fsm_idx >= kPGFSMStart && pg_fsm_idx < kPGFSMCnt);
  return tables[pg_fsm_idx].data();
}

FsmAction* ShardStateActions(uint32_t shard_fsm_idx) {
  static std::array<ActionTable, kShardFSMCnt> tables;
  ORVO_ASSERT(shard_fsm_idx < kShardFSMCnt);
  return tables[shard_fsm_idx].data();
}

}  // namespace dovex::orvo::store::qn
