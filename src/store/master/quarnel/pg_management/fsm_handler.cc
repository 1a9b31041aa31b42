/*
 * Drives one state machine over objects it sees just as untyped pointers, reading and writing
 * their state through the two functions given at construction. A state and an event pick a table
 * cell, which says whether the event is handled and which state follows; the state alone picks the
 * action. FSMRun and FSMSet change state without acting, FSMExecAction acts on the state the
 * object has, and the two combined methods do one after the other. Events and states out of range
 * are logged and dropped.
 */
#include "store/master/quarnel/pg_management/fsm_handler.h"

#include <utility>

#include "orvo_log.h"

namespace dovex::orvo::store::qn {

// `table` and `actions` are kept as pointers, not copied, so both arrays must outlive the handler;
// an action filled in later is still found.
FSMHandler::FSMHandler(const FSMItem* table, const FsmAction* actions, SetState set_state,
                       GetState get_state, int32_t state_cnt, int32_t event_cnt,
                       const char* name)
    : fsm_table_(table),
      fsm_action_(actions),
      set_state_(std::move(set_state)),
      get_state_(std::move(get_state)),
      state_cnt_(state_cnt),
      event_cnt_(event_cnt),
      fsm_name_(name),
      no_action_said_(new std::atomic<bool>[state_cnt > 0 ? state_cnt : 1]) {
  // Plain new[] need not set the atomics, so each gets its value here before use.
  for (int32_t i = 0; i < state_cnt_; ++i) no_action_said_[i] = false;
}

FSMHandler::~FSMHandler() {
  get_state_ = nullptr;
  set_state_ = nullptr;
}

// Answers from the table alone: no state is changed and no action runs.
bool FSMHandler::CanEventBeHandled(void* object, int32_t event) {
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", trigger_event: " << event
                << ", start.";
  if (object == nullptr || event < 0 || event >= event_cnt_) {
    QN_LOG(error) << "FSM(" << fsm_name_ << ") get invalid argument: " << object
                  << ", trigger_event: " << event << ".";
    return false;
  }
  // The state comes from the object, so it is checked before it indexes the table.
  const int32_t state = get_state_(object);
  if (state < 0 || state >= state_cnt_) {
    QN_LOG(error) << "FSM(" << fsm_name_ << ") get invalid argument: " << object
                  << ", trigger_event: " << event << ", cur_state: " << state << ".";
    return false;
  }
  const bool handled = Cell(state, event).handled;
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", trigger_event: " << event
                << ", can be handle flag:" << (handled ? 1 : 0) << ", end.";
  return handled;
}

void FSMHandler::FSMRun(void* object, int32_t event) {
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", trigger_event: " << event
                << ", start.";
  if (object == nullptr || event < 0 || event >= event_cnt_) {
    QN_LOG(error) << "FSM(" << fsm_name_ << ") get invalid argument: " << object
                  << ", trigger_event: " << event << ".";
    return;
  }
  const int32_t state = get_state_(object);
  if (state < 0 || state >= state_cnt_) {
    QN_LOG(error) << "FSM(" << fsm_name_ << ") get invalid argument: " << object
                  << ", trigger_event: " << event << ", cur_state: " << state << ".";
    return;
  }
  const FSMItem& cell = Cell(state, event);
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", trigger_event: " << event
                << ", current state: " << state << ", event handle flag:" << (cell.handled ? 1 : 0)
                << ".";
  // An unhandled event leaves the state as it is, with no error.
  if (cell.handled) {
    set_state_(object, cell.next_state);
    QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object
                  << ", trigger_event: " << event << ", current state: " << state
                  << ", next_state: " << cell.next_state << ".";
  }
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", trigger_event: " << event
                << ", end.";
}

void FSMHandler::FSMExecAction(void* object) {
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", start.";
  const int32_t state = get_state_(object);
  if (state < 0 || state >= state_cnt_) {
    QN_LOG(error) << "FSM(" << fsm_name_ << ") get invalid argument: " << object
                  << ", state: " << state << ".";
    return;
  }
  const FsmAction& action = fsm_action_[state];
  // The exchange returns the old flag, so each state without an action is logged by its first
  // caller only. Relaxed order is enough, as the flag guards no other data.
  if (action) {
    action(object);
  } else if (!no_action_said_[state].exchange(true, std::memory_order_relaxed)) {
    QN_LOG(debug) << "FSM(" << fsm_name_ << ") state " << state << " has no action.";
  }
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", end.";
}

// Bypasses the transition table: any valid state may be set from any other.
void FSMHandler::FSMSet(void* object, int32_t state) {
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", state: " << state
                << ", start.";
  if (state < 0 || state >= state_cnt_) {
    QN_LOG(error) << "FSM(" << fsm_name_ << ") get invalid argument: " << object
                  << ", state: " << state << ".";
    return;
  }
  set_state_(object, state);
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", state: " << state
                << ", end.";
}

// The action is chosen by the state read back from the object, not by the `state` argument.
void FSMHandler::FSMSetExecAction(void* object, int32_t state) {
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", state: " << state
                << ", start.";
  FSMSet(object, state);
  FSMExecAction(object);
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", state: " << state
                << ", end.";
}

// The action runs even when the table does not handle the event: an object in state 2 stays there,
// and the action of state 2 runs.
void FSMHandler::FSMRunExecAction(void* object, int32_t event) {
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", trigger_event: " << event
                << ", start.";
  FSMRun(object, event);
  FSMExecAction(object);
  QN_LOG(debug) << "FSM(" << fsm_name_ << ") argument: " << object << ", trigger_event: " << event
                << ", end.";
}

}  // namespace dovex::orvo::store::qn
