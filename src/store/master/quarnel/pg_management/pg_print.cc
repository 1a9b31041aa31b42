// The texts of shards, PGs and PG copies that logs, dumps and console answers
// carry. Operators grep them: every piece is fixed.
#include <ostream>
#include <sstream>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::store::qn {
namespace {

// The machine index is checked first because it selects the table row whose state_cnt then bounds
// the state; only after both checks is the name array indexed.
const char* ShardStateName(const ShardInfo& shard_info) {
  ORVO_ASSERT(shard_info.shard_fsm_idx < kShardFSMCnt);
  ORVO_ASSERT(shard_info.shard_fsm < g_shard_desc[shard_info.shard_fsm_idx].state_cnt);
  return g_shard_desc[shard_info.shard_fsm_idx].state_name[shard_info.shard_fsm];
}

// With `always` set, an empty set still prints its bare label, so a PG without init shards shows
// ", i_set:" while empty recovery and migration sets leave no trace.
void PrintShardSet(std::ostream& os, const char* label, const ShardMap& set, bool always) {
  if (set.empty() && !always) return;
  os << label;
  for (const auto& entry : set) os << "[" << PrintShardInfo(*entry.second) << "]";
}

// Same layout as PrintShardSet, for the map that holds its shards by value instead of through
// pointers.
void PrintSafeShardSet(std::ostream& os, const char* label, const SafeShardMap& set,
                       bool always) {
  if (set.empty() && !always) return;
  os << label;
  for (const auto& entry : set) os << "[" << PrintShardInfo(entry.second) << "]";
}

// The command slots in printing order (not their order in PGInfo).
struct SlotPrint {
  // A pointer to member, so that one loop in PrintPGInfo can read each slot from whichever PG it
  // prints.
  PGCommandInfo PGInfo::*slot;
  const char* opening;
  const char* set_label;
};
constexpr SlotPrint kSlotPrints[] = {
    {&PGInfo::r_seal, ", r_seal:[task_id:", ",auth("},
    {&PGInfo::m_seal, ", m_seal:[task_id:", ",auth("},
    {&PGInfo::f_seal, ", f_seal:[task_id:", ",auth("},
    {&PGInfo::recover, ", recover:[task_id:", ",auth("},
    {&PGInfo::backfill, ", backfill:[task_id:", ",auth("},
    {&PGInfo::migration, ", migration:[task_id:", ",auth("},
    {&PGInfo::recover_check, ", recover_check:[task_id:", ",check_set("},
    {&PGInfo::migration_check, ", migration_check:[task_id:", ",check_set("},
};

// Closes the bracket and parenthesis that the slot's two labels open, so the labels and this
// function must change together. Task 7 from vdisk 3 with vdisks 4 and 5 in r_seal starts ",
// r_seal:[task_id:7, src=3,auth(4,5),g="; an empty set gives "auth()".
void PrintCommandSlot(std::ostream& os, const SlotPrint& print, const PGCommandInfo& cmd) {
  os << print.opening << cmd.task_id << ", src=" << cmd.src_vdisk_id << print.set_label;
  for (size_t i = 0; i < cmd.vdisk_set.size(); ++i) {
    if (i != 0) os << ",";
    os << cmd.vdisk_set[i];
  }
  os << "),g=" << cmd.pg_gen << ",v=" << cmd.cdmap_version << ",r=" << cmd.result
     << ",p=" << cmd.complete_percent << "%]";
}

}  // namespace

// Writes into a stream of its own, so the switch to hex for the chunk id ends with it and the set
// printers' streams keep their base. A max_chunk_id of 26 reads "C=1a", without a prefix.
std::string PrintShardInfo(const ShardInfo& shard_info) {
  const char* state = ShardStateName(shard_info);
  std::ostringstream os;
  os << "(" << shard_info.vdisk_id << "," << unsigned{shard_info.shard_pos}
     << "),g=" << shard_info.shard_gen << ",S=" << state << ",C=" << std::hex
     << shard_info.max_chunk_id;
  return os.str();
}

// Works on the caller's stream: decimal is set first, whatever base was left there, and again
// after the hex chunk id. Unlike PrintShardInfo it names the PG too.
std::ostream& operator<<(std::ostream& os, const ShardInfo& shard_info) {
  const char* state = ShardStateName(shard_info);
  os << std::dec << "(" << PGIDFormatter(shard_info.pg_id) << "," << shard_info.vdisk_id << ","
     << unsigned{shard_info.shard_pos} << "): g=" << shard_info.shard_gen << ",S=" << state
     << ",C=" << std::hex << shard_info.max_chunk_id << std::dec;
  return os;
}

std::ostream& PrintPGInfo(std::ostream& os, const PGInfo& pg_info) {
  ORVO_ASSERT(pg_info.pg_fsm_table[kPGRWFSM] < kPGRWStateCnt);
  ORVO_ASSERT(pg_info.pg_fsm_table[kPGRecoverFSM] < kPGRStateCnt);
  ORVO_ASSERT(pg_info.pg_fsm_table[kPGMigrationFSM] < kPGMStateCnt);
  ORVO_ASSERT(pg_info.pg_fsm_table[kPGScrubFSM] < kPGSStateCnt);
  // Does no range check itself; it relies on the four checks above having covered each machine it
  // is called with.
  auto state = [&pg_info](int32_t machine) {
    return g_PG_desc[machine].state_name[pg_info.pg_fsm_table[machine]];
  };
  os << std::dec << " PG: {id=" << PGIDFormatter(pg_info.pg_id) << ", gen=" << pg_info.pg_gen
     << ", PV=" << pg_info.pool_ver << ", epoch=" << pg_info.epoch << ", MSC=" << std::hex
     << pg_info.max_sealed_chunk << std::dec << ", RWS=" << state(kPGRWFSM)
     << ", RS=" << state(kPGRecoverFSM) << ", MS=" << state(kPGMigrationFSM)
     << ", SS=" << state(kPGScrubFSM);
  PrintShardSet(os, ", i_set:", pg_info.init_set, true);
  PrintShardSet(os, ", r_set:", pg_info.recovery_set, false);
  PrintShardSet(os, ", m_set:", pg_info.migration_set, false);
  // Slots whose record is not valid are skipped, so a PG without commands ends right after its
  // shard sets.
  for (const SlotPrint& print : kSlotPrints) {
    const PGCommandInfo& cmd = pg_info.*(print.slot);
    if (cmd.valid) PrintCommandSlot(os, print, cmd);
  }
  return os << "}";
}

std::ostream& operator<<(std::ostream& os, const PGInfo& pg_info) {
  return PrintPGInfo(os, pg_info);
}

// MSC and epoch both come out in hex here, so epoch 16 reads "10", whereas PrintPGInfo gives the
// epoch in decimal.
std::ostream& operator<<(std::ostream& os, const SafePGInfo& pg) {
  os << std::dec << "PGInfo:{id=" << PGIDFormatter(pg.pg_id) << ",gen=" << pg.pg_gen
     << std::hex << ",MSC=" << pg.msc << ", epoch=" << pg.epoch << std::dec
     << ",CV=" << pg.cdmap_ver;
  PrintSafeShardSet(os, ", i_set:", pg.init_set, true);
  PrintSafeShardSet(os, ", r_set:", pg.recovery_set, false);
  PrintSafeShardSet(os, ", m_set:", pg.migration_set, false);
  return os << "}";
}

}  // namespace dovex::orvo::store::qn
