// The road shared by the actions that copy a PG's data between storage nodes
// (in-place recovery, back-fill, migration) and by their completions:
//
//   action       destination shards of the PG's copy -> their hosts; source
//                (authoritative) shards -> their hosts; the PG's bandwidth
//                asked of the recovery throttle; the command sent. Every
//                stop raises the machine's finishing event: at once when
//                there is nothing to copy; when the bandwidth is refused,
//                after qn_gen_pg_event_ms or as soon as returned bandwidth
//                makes room for the PG (copy_waits.h).
//   completion   (update thread) the bandwidth given back, always first,
//                and the PGs waiting for it woken as far as it makes room; the
//                PG looked up again; shard events for the copied shards on
//                success, for the failed ones on failure; the finishing
//                event (later, for a replaced command the machine still
//                waits for, and for a failed copy, unless the PG has asked
//                again by then).
//
// The kinds differ only in the values of DataCopyKind.
#pragma once

#include <cstdint>
#include <vector>

#include "store/master/quarnel/pg_management/detail/pg_machine_support.h"

namespace dovex::orvo::common {
class Configs;
}  // namespace dovex::orvo::common

namespace dovex::orvo::store::qn {

struct DataCopyKind {
  // ---- the action ----
  const char* what;  // the command, for log lines
  // The vdisks to copy to: the copy's shards in `moving_state` of set
  // `shard_machine`, ascending.
  void (*destinations)(const SafePGInfo& copy, std::vector<uint32_t>& out);
  const char* no_destination;      // the line after the PG's (or copy's) text
  bool no_destination_names_copy;  // that line names the copy, not the PG
  // Sufficiency, not the authority set, decides whether there is a source
  // (the source host list may then be empty).
  bool sources_by_sufficiency;
  unsigned long common::Configs::*bandwidth;  // MB/s option; its low 32 bits
  const char* refused;                        // after the PG's text
  const char* admitted;                       // after " get throttle " and the bandwidth
  PGCommandRequest request;
  int32_t machine;   // event machine of the finishing event
  int32_t finished;  // the finishing event

  // ---- the completion ----
  // A command replaced by a newer one counts as a failure (else its
  // finishing event comes after qn_gen_pg_event_ms, when the machine still
  // waits for it then, and the state copies again).
  bool discard_is_failure;
  const char* failure_prefix;  // the failure line's start, before "pginfo("
  bool failure_finishes_later;  // the finishing event after qn_gen_pg_event_ms
  uint32_t shard_machine;       // the set of the moving shards
  int32_t moving_state;         // their state when the command was sent
  int32_t success_event;        // for each of them on success
  const char* success_line;     // after "safe_pg_info(" and the copy
  enum FailedShards {
    kNoFailedShards,      // nothing
    kMovingShardsFailed,  // dead_event for each moving shard of the copy
    kEveryShardFailed,    // dead_event for every shard of the PG's set now
  } failed_shards;
  int32_t dead_event;
};

// The action of `kind` on the PG (update thread).
void RunDataCopy(const DataCopyKind& kind, PGInfo& pg);

}  // namespace dovex::orvo::store::qn
