// The context of one PG command (seal, recover, back-fill, force seal,
// migration seal, migration, the two fast checks) and the per-vdisk state the
// command layer keeps while it pulls the agents.
//
// A command goes to one or more vdisks of its PG. Each vdisk it chooses is
// "pulling" from its first drive until a final answer for it arrives, then
// "over"; the command runs while any vdisk pulls. Every call to an agent
// carries a copy of the context (without callback); only the registered
// context (PGCommand's registry) counts.
//
// Everything here runs on the PG command thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <unordered_map>

#include "store/master/quarnel/pg_management/pg_command_layer.h"
#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::store::qn {

class PGCommandCtx {
 public:
  // A command of `kind` on the copy `pg`, reporting to `cb` (may be empty).
  PGCommandCtx(uint64_t cmd_id, uint32_t kind, const SafePGInfo& pg, PGCommandCallback cb);
  // The copy that travels with an agent call: everything but the callback;
  // a copy has nothing to report.
  PGCommandCtx(const PGCommandCtx& other);
  PGCommandCtx& operator=(const PGCommandCtx&) = delete;

  // The next command id of `generator`: raised first, so the first is 1.
  static uint64_t AlloCmdId(uint64_t* generator) { return ++*generator; }

  // Enters an absent vdisk as pulling; whether the vdisk pulls (false once
  // it is over).
  bool ShouldVdiskPullingContinue(uint32_t vdisk_id);
  // Marks the vdisk over. A vdisk the command never chose is a failed check.
  void SetVdiskPullingOver(uint32_t vdisk_id);
  // Whether the vdisk is chosen and still pulling (never enters it).
  bool IsVdiskPulling(uint32_t vdisk_id) const;
  // True while any chosen vdisk pulls; logs one info line per chosen vdisk
  // (", should wait." or ", return.").
  bool ShouldPullingContinue() const;

  // A call of the command is out: the traversal leaves the command alone.
  bool in_flight() const { return calls_out > 0; }

  uint32_t cmd_idx;  // PGCmdIdx
  uint8_t pool_id;   // the PG id's top byte
  // Agent calls issued and not answered yet. The traversal re-drives a
  // command only when none is out, so a vdisk never has two calls at once.
  uint32_t calls_out = 0;
  // What a recover-kind command reports when it ends: 0, or the latest
  // failure of one of its vdisks.
  int8_t cmd_ret = 0;
  // A copy still running is to be asked again soon (PGCommand::AskAgainSoon).
  bool asking_again = false;
  uint64_t cmd_id;
  PGCommandCallback cb;
  // The callback was called (or the copy has none to call): a command
  // reports at most once.
  bool reported = false;
  SafePGInfo pg;
  // vdisk id -> pulling (true) or over (false); see above.
  std::unordered_map<uint32_t, bool> pulling_vdisk_ids;
  // The session of each vdisk of the PG as the disk manager held it when the
  // command was requested, read on the update thread; a vdisk missing here
  // is sent session 0.
  std::map<uint32_t, uint64_t> vdisk_sessions;
};

// The continuation of one agent call: (result, the vdisk called, the copy of
// the context the call carried). Results: 0 complete, 1 still running, 2
// failed, 4 inconsistent chunk (fast checks), 6 target disk full (recover
// kinds).
using SndCmdAyncCb = std::function<void(int32_t ret, uint32_t vdisk_id, PGCommandCtx ctx)>;

// Per-vdisk results of an agent call.
inline constexpr int32_t kVdiskDone = 0;
inline constexpr int32_t kVdiskRunning = 1;
inline constexpr int32_t kVdiskFailed = 2;
inline constexpr int32_t kVdiskInconsistent = 4;
inline constexpr int32_t kVdiskFull = 6;

}  // namespace dovex::orvo::store::qn
