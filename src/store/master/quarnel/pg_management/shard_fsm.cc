/*
 * Drives the shard machines by standing between the generic engine and ShardInfo records. A caller
 * picks a handler, directly or through ShardHandlerOfMachine, and passes it a shard with an event
 * or a state. The handler forwards the call to its FSMHandler, which reaches the record back
 * through the two state accessors bound in the constructor. A handler keeps nothing about a shard
 * between calls, since the state lives in the record's own byte.
 */
#include "store/master/quarnel/pg_management/shard_fsm.h"

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/fsm_actions.h"
#include "store/master/quarnel/pg_management/fsm_tables.h"
#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::store::qn {
namespace {

// The event's short name in the shard's own machine, or its number when the
// machine has no such event (the engine then refuses it).
std::string EventName(const ShardInfo& shard, int32_t event) {
  // Looks up the machine named by the shard, not the one this handler runs. The index is used
  // unchecked, so callers must have checked shard_fsm_idx first, as ShardFsmRun does.
  const FsmDesc& desc = g_shard_desc[shard.shard_fsm_idx];
  // With the 7 events of the init machine, event 6 yields its name while 7 or -1 comes out as the
  // bare number.
  if (event >= 0 && uint32_t(event) < desc.event_cnt) return desc.event_name[event];
  return std::to_string(event);
}

}  // namespace

// The accessors are built before the engine because they are passed to its constructor. They
// capture this, so the handler must stay at one address for as long as the engine can call them.
// The table, the actions and the counts must all belong to the same machine index.
ShardFsmHandler::ShardFsmHandler(uint32_t machine, const char* name, const FSMItem* table)
    : name_(name) {
  state_set_func_ = [this](void* arg, int32_t state) { ShardInfoStateSet(arg, state); };
  state_get_func_ = [this](void* arg) { return ShardInfoStateGet(arg); };
  shard_fsm_handler_ = new FSMHandler(
      table, ShardStateActions(machine), state_set_func_, state_get_func_,
      int32_t(g_shard_desc[machine].state_cnt), int32_t(g_shard_desc[machine].event_cnt), name_);
  QN_LOG(debug) << "Construct fsm: " << name_ << ".";
  ORVO_ASSERT(shard_fsm_handler_ != nullptr);
}

ShardFsmHandler::~ShardFsmHandler() {
  // The engine goes first, while the accessors it was given still exist. The name is cleared after
  // the last log line that prints it, and it is not freed because the handlers pass string
  // literals.
  delete shard_fsm_handler_;
  QN_LOG(debug) << "Deconstruct fsm:" << name_ << ".";
  QN_LOG(debug) << "Deconstruct base shard fsm.";
  shard_fsm_handler_ = nullptr;
  name_ = nullptr;
  state_get_func_ = nullptr;
  state_set_func_ = nullptr;
}

void ShardFsmHandler::ShardFsmRun(ShardInfo* shard_info, int32_t event) {
  // The order of the checks matters: the pointer is checked before it is read, and the machine
  // index before it selects the entry holding the state count. A recovery shard (index 1, 6
  // states) passes with state 5 and fails with state 6.
  ORVO_ASSERT(shard_info != nullptr);
  ORVO_ASSERT(shard_info->shard_fsm_idx < kShardFSMCnt);
  ORVO_ASSERT(shard_info->shard_fsm < g_shard_desc[shard_info->shard_fsm_idx].state_cnt);
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << *shard_info << ", trigger_event("
                << EventName(*shard_info, event) << "), start.";
  // The shard is printed before and after this call, so the two debug lines show the state on
  // either side of the event.
  shard_fsm_handler_->FSMRun(shard_info, event);
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << *shard_info << ", trigger_event("
                << EventName(*shard_info, event) << "), end.";
}

void ShardFsmHandler::ShardFsmExecAction(ShardInfo* shard_info) {
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << *shard_info << ", start.";
  shard_fsm_handler_->FSMExecAction(shard_info);
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << ", " << *shard_info << ", end.";
}

// Logs the event as a plain number, so unlike ShardFsmRun it needs no lookup in the shard's
// machine description.
void ShardFsmHandler::ShardFsmRunExecAction(ShardInfo* shard_info, int32_t event) {
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << *shard_info << ", trigger_event(" << event
                << "), start.";
  shard_fsm_handler_->FSMRunExecAction(shard_info, event);
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << *shard_info << ", trigger_event(" << event
                << "), end.";
}

void ShardFsmHandler::ShardFsmSet(ShardInfo* shard_info, int32_t state) {
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << *shard_info << ", set to new state(" << state
                << "), start.";
  shard_fsm_handler_->FSMSet(shard_info, state);
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << *shard_info << ", set to new state(" << state
                << "), end.";
}

bool ShardFsmHandler::ShardFsmCanEventBeHandled(ShardInfo* shard_info, int32_t event) {
  return shard_fsm_handler_->CanEventBeHandled(shard_info, event);
}

int32_t ShardFsmHandler::ShardInfoStateGet(void* arg) {
  // The engine passes the record as an untyped pointer, and the cast below cannot detect a wrong
  // type. Whatever is handed to the engine must therefore really be a ShardInfo.
  ORVO_ASSERT(nullptr != arg);
  const ShardInfo& shard = *static_cast<ShardInfo*>(arg);
  // The state is widened to unsigned because a stream would print a byte as a character.
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << shard << ", get current state("
                << unsigned{shard.shard_fsm} << ").";
  return shard.shard_fsm;
}

void ShardFsmHandler::ShardInfoStateSet(void* arg, int32_t state) {
  ORVO_ASSERT(nullptr != arg);
  ShardInfo& shard = *static_cast<ShardInfo*>(arg);
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << shard << ", new_state(" << state
                << "), without state-action, start.";
  // The cast keeps the low byte, so 260 would be stored as 4, although the log lines print the
  // full value.
  shard.shard_fsm = static_cast<uint8_t>(state);
  QN_LOG(debug) << "Shard FSM:" << name_ << ", " << shard << ", new_state(" << state
                << "), without state-action, end.";
}

InitShardFsmHandler::InitShardFsmHandler()
    : ShardFsmHandler(kInitShardFSM, "init_shard", kInitShardTable.data()) {}
// The function-local static is built on the first call, and the language makes that construction
// happen once even when threads race. The private constructor leaves this as the way to obtain the
// handler.
InitShardFsmHandler& InitShardFsmHandler::GetInstance() {
  static InitShardFsmHandler instance;
  return instance;
}

RecoverShardFsmHandler::RecoverShardFsmHandler()
    : ShardFsmHandler(kRecoveryShardFSM, "recover_shard", kRecoveryShardTable.data()) {}
RecoverShardFsmHandler& RecoverShardFsmHandler::GetInstance() {
  static RecoverShardFsmHandler instance;
  return instance;
}

MigrationShardFsmHandler::MigrationShardFsmHandler()
    : ShardFsmHandler(kMigrationShardFSM, "migration_shard", kMigrationShardTable.data()) {}
MigrationShardFsmHandler& MigrationShardFsmHandler::GetInstance() {
  static MigrationShardFsmHandler instance;
  return instance;
}

// The result points to a static object, so the caller must not delete it, and must test for null
// when the index may be out of range. Only the handler asked for gets constructed.
ShardFsmHandler* ShardHandlerOfMachine(uint32_t shard_fsm_idx) {
  switch (shard_fsm_idx) {
    case kInitShardFSM: return &InitShardFsmHandler::GetInstance();
    case kRecoveryShardFSM: return &RecoverShardFsmHandler::GetInstance();
    case kMigrationShardFSM: return &MigrationShardFsmHandler::GetInstance();
    default: return nullptr;
  }
}

}  // namespace dovex::orvo::store::qn
