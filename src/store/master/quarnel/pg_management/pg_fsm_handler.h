// The PG machine driver: between the engine and a PG record. It tells the
// engine where a PG keeps one machine's state (byte fsm_idx_ of its
// pg_fsm_table), checks machine indexes and events against g_PG_desc, logs
// every step with the whole PG, and counts the action runs of a PG in its
// epoch. One handler per machine, each a process-wide singleton that never
// changes after construction. Update thread only, like the PGs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "store/master/quarnel/pg_management/fsm_handler.h"

namespace dovex::orvo::store::qn {

class PGInfo;

class PGFsmHandler {
 public:
  virtual ~PGFsmHandler();
  PGFsmHandler(const PGFsmHandler&) = delete;
  PGFsmHandler& operator=(const PGFsmHandler&) = delete;

  // This machine's state in the PG (untyped: the engine's getter).
  int32_t PGInfoStateGet(void* arg);
  // Stores the state's low byte; nothing else of the PG changes.
  void PGInfoStateSet(void* arg, int32_t new_state);
  // Feeds one event: the state moves when the current state handles it. No
  // action runs. An event outside the machine is a failed check.
  void PGFsmRun(PGInfo* pg, int32_t trigger_event);
  // Adds 1 to the PG's epoch, then runs the action of its current state.
  void PGFsmExecAction(PGInfo* pg);
  // Whether the PG's current state handles the event; false (with the
  // engine's error line) for an event or state out of range.
  bool PGFsmCanEventBeHandled(PGInfo* pg, int32_t event);

  int32_t fsm_idx() const { return fsm_idx_; }
  const char* fsm_name() const { return fsm_name_; }

 protected:
  // Binds the state accessors and builds the engine over the machine's
  // tables (state and event counts from g_PG_desc).
  PGFsmHandler(int32_t fsm_idx, const char* fsm_name, const FSMItem* table);

  FSMHandler* pg_fsm_handler_ = nullptr;  // owned
  int32_t fsm_idx_;
  const char* fsm_name_;
  std::function<void(void*, int32_t)> state_set_func_;
  std::function<int32_t(void*)> state_get_func_;
};

// The read-write machine, "RW-PG", index kPGRWFSM, event machine number 4.
class RWPGFsmHandler : public PGFsmHandler {
 public:
  static RWPGFsmHandler& GetInstance();
  // Adds 1 to the count of the PG's read-write state in `counts`
  // ("read_write", "read_only", "rw_uncertain", "reconstructing"); a state
  // outside the machine is not counted (rw_pg_fsm.cc).
  void RWStatePGCount(std::map<std::string, int32_t>& counts, void* pg);

 private:
  RWPGFsmHandler();
};

// The recovery machine, "recover pg fsm", index kPGRecoverFSM, number 3.
class RecoverPGFsmHandler : public PGFsmHandler {
 public:
  static RecoverPGFsmHandler& GetInstance();
  // Adds 1 to the count of the PG's recovery state in `counts`
  // ("recover_degrade" ... "recover_backfilling"); R_ACT and a state
  // outside the machine are not counted (recover_pg_fsm.cc).
  void RecoverStatePGCount(std::map<std::string, int32_t>& counts, void* pg);

 private:
  RecoverPGFsmHandler();
};

// The migration machine, "migration pg fsm", index kPGMigrationFSM, number 5.
class MigrationPGFsmHandler : public PGFsmHandler {
 public:
  static MigrationPGFsmHandler& GetInstance();
  // The same for the migration state ("migration_sealing",
  // "migration_working", "migration_check"); M_CMP is not counted
  // (migration_pg_fsm.cc).
  void MigrationStatePGCount(std::map<std::string, int32_t>& counts, void* pg);

 private:
  MigrationPGFsmHandler();
};

// The scrub machine, "scrub pg fsm", index kPGScrubFSM, number 6.
class ScrubPGFsmHandler : public PGFsmHandler {
 public:
  static ScrubPGFsmHandler& GetInstance();
  // Adds 1 to "scrubbing" in `counts` when the PG is in any scrub state but
  // S_CMP (scrub_fsm.cc).
  void ScrubStatePGCount(std::map<std::string, int32_t>& counts, void* pg);

 private:
  ScrubPGFsmHandler();
};

// The handler of an event machine number 3..6; null for any other number.
PGFsmHandler* PGHandlerOfEventMachine(int32_t machine);

}  // namespace dovex::orvo::store::qn
