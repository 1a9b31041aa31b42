// The table-driven engine on which all seven PG and shard machines run. A
// machine is data: a transition table (per state and event: handled or not,
// and the next state) and an action table (one callable per state). The
// engine knows nothing of PGs or shards: it reads and writes the state of the
// object it is given through the getter and setter its handler binds.
//
// The engine moves states (FSMRun, FSMSet) and runs the action of the current
// state (FSMExecAction); when it does which is its callers' choice. It keeps
// no per-call state, so one engine serves every PG (or shard) of a machine.
// Calls that move states or run actions belong to the update thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <atomic>

namespace dovex::orvo::store::qn {

// One cell of a transition table: the cell of state s and event e is element
// s * event_cnt + e. The next state of a cell that is not handled is never read.
struct FSMItem {
  bool handled = false;
  int32_t next_state = 0;
};

// The action of one state, given the object (a PGInfo or ShardInfo) as an
// untyped pointer. An empty callable: the state has no action.
using FsmAction = std::function<void(void* object)>;

class FSMHandler {
 public:
  using SetState = std::function<void(void* object, int32_t state)>;
  using GetState = std::function<int32_t(void* object)>;

  // `table` (state_cnt * event_cnt cells) and `actions` (state_cnt entries)
  // are not owned and outlive the engine; entries of `actions` may be filled
  // after the engine is built. `name` is printed in every log line.
  FSMHandler(const FSMItem* table, const FsmAction* actions, SetState set_state,
             GetState get_state, int32_t state_cnt, int32_t event_cnt, const char* name);
  virtual ~FSMHandler();
  FSMHandler(const FSMHandler&) = delete;
  FSMHandler& operator=(const FSMHandler&) = delete;

  // Whether the object's current state handles `event`. False, with an error
  // line, for a null object or an event or state out of range.
  bool CanEventBeHandled(void* object, int32_t event);
  // Moves the object by the table: when the cell (state, event) is handled
  // the setter gets its next state (also when it equals the current one);
  // otherwise nothing changes. Runs no action. Out-of-range arguments are
  // logged at error and change nothing.
  void FSMRun(void* object, int32_t event);
  // Runs the action of the object's current state. A state without an action
  // does nothing (said once per state in a debug line); a state out of range
  // is logged at error.
  void FSMExecAction(void* object);
  // Sets the state without the table and without an action; a state out of
  // range is logged at error and changes nothing.
  void FSMSet(void* object, int32_t state);
  // FSMSet, then FSMExecAction (also when the state was refused).
  void FSMSetExecAction(void* object, int32_t state);
  // FSMRun, then FSMExecAction (also when the event was not handled).
  void FSMRunExecAction(void* object, int32_t event);

  const char* name() const { return fsm_name_; }
  int32_t state_cnt() const { return state_cnt_; }
  int32_t event_cnt() const { return event_cnt_; }

 private:
  const FSMItem& Cell(int32_t state, int32_t event) const {
    return fsm_table_[state * event_cnt_ + event];
  }

  const FSMItem* fsm_table_;    // not owned
  const FsmAction* fsm_action_;  // not owned
  SetState set_state_;
  GetState get_state_;
  int32_t state_cnt_;
  int32_t event_cnt_;
  const char* fsm_name_;
  // Per state: its missing action has been reported.
  std::unique_ptr<std::atomic<bool>[]> no_action_said_;
};

}  // namespace dovex::orvo::store::qn
