// The shard machine driver: between the engine and a shard record. It reads
// and writes a shard's state byte (shard_fsm) for the engine, refuses
// malformed shards before an event is run, and logs every step at debug.
// One handler per shard machine, each a process-wide singleton that never
// changes after construction. Events, actions and sets run on the update
// thread; ShardInfoStateGet may also read shard copies on other threads.
#pragma once

#include <cstdint>
#include <functional>

#include "store/master/quarnel/pg_management/fsm_handler.h"

namespace dovex::orvo::store::qn {

struct ShardInfo;

class ShardFsmHandler {
 public:
  virtual ~ShardFsmHandler();
  ShardFsmHandler(const ShardFsmHandler&) = delete;
  ShardFsmHandler& operator=(const ShardFsmHandler&) = delete;

  // Runs one event: the state moves when its cell is handled; no action
  // runs. A null shard, a machine index of 3 or more, or a state beyond its
  // own machine's count is a failed check; an event outside the machine is
  // logged at error and changes nothing.
  void ShardFsmRun(ShardInfo* shard_info, int32_t event);
  // Runs the action of the shard's current state.
  void ShardFsmExecAction(ShardInfo* shard_info);
  // The event, then the action of the state the shard is in afterwards.
  void ShardFsmRunExecAction(ShardInfo* shard_info, int32_t event);
  // Puts the shard into `state` without the table and without an action.
  void ShardFsmSet(ShardInfo* shard_info, int32_t state);
  // Whether the shard's current state handles the event (false for an event
  // or state out of range).
  bool ShardFsmCanEventBeHandled(ShardInfo* shard_info, int32_t event);

  // The shard's state byte as stored, whatever machine this handler runs.
  int32_t ShardInfoStateGet(void* arg);
  // Stores the state's low byte; never runs an action.
  void ShardInfoStateSet(void* arg, int32_t state);

  const char* name() const { return name_; }

 protected:
  // Binds the state accessors and builds the engine over the machine's
  // tables (counts from g_shard_desc).
  ShardFsmHandler(uint32_t machine, const char* name, const FSMItem* table);

  FSMHandler* shard_fsm_handler_ = nullptr;  // owned
  const char* name_;
  std::function<void(void*, int32_t)> state_set_func_;
  std::function<int32_t(void*)> state_get_func_;
};

// Shards of init_set: "init_shard", machine 0, 8 states x 7 events.
class InitShardFsmHandler : public ShardFsmHandler {
 public:
  static InitShardFsmHandler& GetInstance();

 private:
  InitShardFsmHandler();
};

// Shards of recovery_set: "recover_shard", machine 1, 6 x 5.
class RecoverShardFsmHandler : public ShardFsmHandler {
 public:
  static RecoverShardFsmHandler& GetInstance();

 private:
  RecoverShardFsmHandler();
};

// Shards of migration_set: "migration_shard", machine 2, 6 x 5.
class MigrationShardFsmHandler : public ShardFsmHandler {
 public:
  static MigrationShardFsmHandler& GetInstance();

 private:
  MigrationShardFsmHandler();
};

// The handler of shard machine 0, 1 or 2; null for any other index.
ShardFsmHandler* ShardHandlerOfMachine(uint32_t shard_fsm_idx);

}  // namespace dovex::orvo::store::qn
