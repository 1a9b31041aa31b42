// The seven state machines of the PG layer: their indexes, state and event
// numbers, and the descriptor tables that name them.
//
// State numbers are stored with every PG and shard (the chunk distribution
// map keeps them), so the numbering is a storage format: never renumber.
//
//   PG machines (a PG's pg_fsm_table, index kPGRWFSM...kPGScrubFSM):
//     read-write 4 states x 8 events, recovery 8 x 17, migration 4 x 9,
//     scrub 8 x 6.
//   Shard machines (a shard's shard_fsm_idx): init 8 x 7, recovery 6 x 5,
//     migration 6 x 5.
//
// A queued event names its machine by another number (QNEventMachine):
// 0..2 the shard machines, 3 recovery, 4 read-write, 5 migration, 6 scrub.
#pragma once

#include <cstdint>

namespace dovex::orvo::store::qn {

// ---- PG machines: index into a PG's pg_fsm_table and into g_PG_desc ----
inline constexpr int32_t kPGRWFSM = 0;
inline constexpr int32_t kPGRecoverFSM = 1;
inline constexpr int32_t kPGMigrationFSM = 2;
inline constexpr int32_t kPGScrubFSM = 3;
inline constexpr int32_t kPGFSMStart = 0;
inline constexpr int32_t kPGFSMCnt = 4;

inline constexpr uint32_t kPGRWStateCnt = 4;
inline constexpr uint32_t kPGRStateCnt = 8;
inline constexpr uint32_t kPGMStateCnt = 4;
inline constexpr uint32_t kPGSStateCnt = 8;

// ---- shard machines: a shard's shard_fsm_idx and the row of g_shard_desc ----
inline constexpr uint32_t kInitShardFSM = 0;       // shards of init_set
inline constexpr uint32_t kRecoveryShardFSM = 1;   // shards of recovery_set
inline constexpr uint32_t kMigrationShardFSM = 2;  // shards of migration_set
inline constexpr uint32_t kShardFSMCnt = 3;

// ---- machine numbers of queued events ----
enum QNEventMachine : int32_t {
  kEventInitShard = 0,
  kEventRecoveryShard = 1,
  kEventMigrationShard = 2,
  kEventRecoverPG = 3,
  kEventRWPG = 4,
  kEventMigrationPG = 5,
  kEventScrubPG = 6,
};

// ---- read-write PG machine (PGRWFSM) ----
enum PGRWState : int32_t { RW_W = 0, RW_R = 1, RW_U = 2, RW_C = 3 };
enum PGRWEvent : int32_t {
  RWE_RS = 0,   // turn read-only
  RWE_RC = 1,   // recovery complete, reconstruct again
  RWE_MS = 2,   // migration sealing
  RWE_MC = 3,   // migration complete, reconstruct again
  RWE_BSL = 4,  // uncertain
  RWE_SRW = 5,  // reconstruction done, writable again
  RWE_RRS = 6,  // sealed again after uncertain
  RWE_WKG = 7,  // recovery working
};

// ---- recovery PG machine (PGRecoverFSM) ----
enum PGRecoverState : int32_t {
  R_ACT = 0,  // active
  R_DGR = 1,  // degraded
  R_SLG = 2,  // sealing
  R_SLD = 3,  // sealed
  R_UCT = 4,  // uncertain
  R_RCV = 5,  // recovering in place
  R_WTD = 6,  // waiting for replacement vdisks
  R_BCF = 7,  // back-filling
};
// Events 7 and 13 both print as "RE_DSKR"; they are different events.
enum PGRecoverEvent : int32_t {
  RE_DOWN = 0,
  RE_SELS = 1,
  RE_SELF = 2,
  RE_IVAL = 3,
  RE_UP = 4,
  RE_DEAD = 5,
  RE_DSKF = 6,
  RE_DSKR_ASSIGNED = 7,  // replacement vdisks are assigned (handled in R_WTD)
  RE_BKFR = 8,
  RE_RCVR = 9,
  RE_FCSS = 10,
  RE_FCSF = 11,
  RE_RCVS = 12,
  RE_DSKR_NEEDED = 13,  // shards need replacement vdisks (handled in R_SLD)
  RE_ACTV = 14,
  RE_STAT = 15,
  RE_CKRD = 16,
};

// ---- migration PG machine (PGMigrationFSM) ----
enum PGMigrationState : int32_t { M_CMP = 0, M_SLG = 1, M_WKG = 2, M_CHK = 3 };
enum PGMigrationEvent : int32_t {
  ME_STAT = 0,
  ME_SELS = 1,
  ME_SELF = 2,
  ME_REDO = 3,
  ME_RET = 4,
  ME_UP = 5,
  ME_DEAD = 6,
  ME_CMP = 7,
  ME_CKRD = 8,
};

// ---- scrub PG machine (PGScrubFSM) ----
enum PGScrubState : int32_t {
  S_CMP = 0,
  S_WSCH = 1,
  S_SRUN = 2,
  S_SCMP = 3,
  S_WRSCH = 4,
  S_RPRUN = 5,
  S_WRSCR = 6,
  S_WRREP = 7,
};
enum PGScrubEvent : int32_t {
  SE_TSCH = 0,
  SE_TFAI = 1,
  SE_TCMP = 2,
  SE_PFSC = 3,
  SE_PFRP = 4,
  SE_RSET = 5,
};

// ---- init shard machine (InitShardFsm) ----
enum InitShardState : int32_t {
  ISS_UPED = 0,  // up
  ISS_DOWN = 1,
  ISS_DEAD = 2,
  ISS_UPIG = 3,  // back up, behind
  ISS_UPSL = 4,  // up and sealed
  ISS_DWSL = 5,
  ISS_DDSL = 6,
  ISS_UPCK = 7,  // up, waiting for its check
};
enum InitShardEvent : int32_t {
  ISE_UP = 0,
  ISE_DW = 1,
  ISE_DD = 2,
  ISE_SS = 3,  // seal succeeded
  ISE_FU = 4,  // force up
  ISE_CS = 5,  // check succeeded
  ISE_RS = 6,  // recovery succeeded
};
inline constexpr int32_t kInitShardState_UPPED = ISS_UPED;
inline constexpr int32_t kInitShardEvent_Seal_S = ISE_SS;
inline constexpr int32_t kInitShardEvent_RECOVER_S = ISE_RS;

// ---- recovery shard machine (RShardFsm) ----
enum RecoveryShardState : int32_t {
  RSS_UPRG = 0,
  RSS_DWRG = 1,
  RSS_DDRG = 2,
  RSS_UPRD = 3,
  RSS_DWRD = 4,
  RSS_DDRD = 5,
};
enum RecoveryShardEvent : int32_t { RSE_UP = 0, RSE_DW = 1, RSE_DD = 2, RSE_RS = 3, RSE_FU = 4 };
inline constexpr int32_t kRShardEvent_RECOVER_S = RSE_RS;

// ---- migration shard machine (MShardFsm) ----
enum MigrationShardState : int32_t {
  MSS_UPMGR = 0,
  MSS_DWMGR = 1,
  MSS_DDMGR = 2,
  MSS_UPCMP = 3,
  MSS_DWCMP = 4,
  MSS_DDCMP = 5,
};
enum MigrationShardEvent : int32_t { MSE_UP = 0, MSE_DW = 1, MSE_DD = 2, MSE_MS = 3, MSE_FU = 4 };
inline constexpr int32_t kMShardEvent_M_S = MSE_MS;

// ---- a vdisk's verdict, as each shard machine hears it ----

// What the vdisk of a shard is found to be: up, down or dead.
enum VdiskVerdict : uint32_t { kVdiskUp = 0, kVdiskDown = 1, kVdiskDead = 2 };
inline constexpr uint32_t kVdiskVerdictCnt = 3;

// The shard event each verdict raises, by shard machine (init, recovery,
// migration), then verdict; the tables beside it (the PG events below, the
// log words of pg_vdisk_events.cc) are indexed the same way.
inline constexpr int32_t kVerdictShardEvents[kShardFSMCnt][kVdiskVerdictCnt] = {
    {ISE_UP, ISE_DW, ISE_DD}, {RSE_UP, RSE_DW, RSE_DD}, {MSE_UP, MSE_DW, MSE_DD}};

// The PG event that a vdisk's verdict raises beside each set's shard event,
// indexed as kVerdictShardEvents is: machine number and event; none where the
// machine is 0 (the migration machine has no down event).
struct PGEventOf {
  int32_t machine;
  int32_t event;
};
inline constexpr PGEventOf kVerdictPGEvents[kShardFSMCnt][kVdiskVerdictCnt] = {
    {{kEventRecoverPG, RE_UP}, {kEventRecoverPG, RE_DOWN}, {kEventRecoverPG, RE_DEAD}},
    {{kEventRecoverPG, RE_UP}, {kEventRecoverPG, RE_DOWN}, {kEventRecoverPG, RE_DEAD}},
    {{kEventMigrationPG, ME_UP}, {0, 0}, {kEventMigrationPG, ME_DEAD}},
};

// Whether a shard of the machine `set` in `state` waits for its vdisk to
// come back.
constexpr bool IsShardDown(uint32_t set, int32_t state) {
  switch (set) {
    case kInitShardFSM: return state == ISS_DOWN || state == ISS_DWSL;
    case kRecoveryShardFSM: return state == RSS_DWRG || state == RSS_DWRD;
    default: return state == MSS_DWMGR || state == MSS_DWCMP;
  }
}

// ---- names ----

// One machine's names and counts. Entry k of state_name names state k, entry
// k of event_name event k.
struct FsmDesc {
  uint64_t fsm_idx;
  const char* fsm_name;
  const char* const* state_name;
  const char* const* event_name;
  uint32_t state_cnt;
  uint32_t event_cnt;
};

inline constexpr const char* kPGRWStateNames[] = {"RW_W", "RW_R", "RW_U", "RW_C"};
inline constexpr const char* kPGRWEventNames[] = {"RWE_RS",  "RWE_RC",  "RWE_MS",  "RWE_MC",
                                                  "RWE_BSL", "RWE_SRW", "RWE_RRS", "RWE_WKG"};
inline constexpr const char* kPGRecoverStateNames[] = {"R_ACT", "R_DGR", "R_SLG", "R_SLD",
                                                       "R_UCT", "R_RCV", "R_WTD", "R_BCF"};
inline constexpr const char* kPGRecoverEventNames[] = {
    "RE_DOWN", "RE_SELS", "RE_SELF", "RE_IVAL", "RE_UP",   "RE_DEAD",
    "RE_DSKF", "RE_DSKR", "RE_BKFR", "RE_RCVR", "RE_FCSS", "RE_FCSF",
    "RE_RCVS", "RE_DSKR", "RE_ACTV", "RE_STAT", "RE_CKRD"};
inline constexpr const char* kPGMigrationStateNames[] = {"M_CMP", "M_SLG", "M_WKG", "M_CHK"};
inline constexpr const char* kPGMigrationEventNames[] = {"ME_STAT", "ME_SELS", "ME_SELF",
                                                         "ME_REDO", "ME_RET",  "ME_UP",
                                                         "ME_DEAD", "ME_CMP",  "ME_CKRD"};
inline constexpr const char* kPGScrubStateNames[] = {"S_CMP",   "S_WSCH",  "S_SRUN",  "S_SCMP",
                                                     "S_WRSCH", "S_RPRUN", "S_WRSCR", "S_WRREP"};
inline constexpr const char* kPGScrubEventNames[] = {"SE_TSCH", "SE_TFAI", "SE_TCMP",
                                                     "SE_PFSC", "SE_PFRP", "SE_RSET"};
inline constexpr const char* kInitShardStateNames[] = {"ISS_UPED", "ISS_DOWN", "ISS_DEAD",
                                                       "ISS_UPIG", "ISS_UPSL", "ISS_DWSL",
                                                       "ISS_DDSL", "ISS_UPCK"};
inline constexpr const char* kInitShardEventNames[] = {"ISE_UP", "ISE_DW", "ISE_DD", "ISE_SS",
                                                       "ISE_FU", "ISE_CS", "ISE_RS"};
inline constexpr const char* kRecoveryShardStateNames[] = {"RSS_UPRG", "RSS_DWRG", "RSS_DDRG",
                                                           "RSS_UPRD", "RSS_DWRD", "RSS_DDRD"};
inline constexpr const char* kRecoveryShardEventNames[] = {"RSE_UP", "RSE_DW", "RSE_DD",
                                                           "RSE_RS", "RSE_FU"};
inline constexpr const char* kMigrationShardStateNames[] = {
    "MSS_UPMGR", "MSS_DWMGR", "MSS_DDMGR", "MSS_UPCMP", "MSS_DWCMP", "MSS_DDCMP"};
inline constexpr const char* kMigrationShardEventNames[] = {"MSE_UP", "MSE_DW", "MSE_DD",
                                                            "MSE_MS", "MSE_FU"};

template <class T, uint32_t N>
constexpr uint32_t CountOf(T (&)[N]) {
  return N;
}

// Indexed by PG machine (kPGRWFSM ... kPGScrubFSM).
inline constexpr FsmDesc g_PG_desc[kPGFSMCnt] = {
    {0, "PGRWFSM", kPGRWStateNames, kPGRWEventNames, CountOf(kPGRWStateNames),
     CountOf(kPGRWEventNames)},
    {1, "PGRecoverFSM", kPGRecoverStateNames, kPGRecoverEventNames,
     CountOf(kPGRecoverStateNames), CountOf(kPGRecoverEventNames)},
    {2, "PGMigrationFSM", kPGMigrationStateNames, kPGMigrationEventNames,
     CountOf(kPGMigrationStateNames), CountOf(kPGMigrationEventNames)},
    {3, "PGScrubFSM", kPGScrubStateNames, kPGScrubEventNames, CountOf(kPGScrubStateNames),
     CountOf(kPGScrubEventNames)},
};

// Indexed by shard machine (a shard's shard_fsm_idx).
inline constexpr FsmDesc g_shard_desc[kShardFSMCnt] = {
    {0, "InitShardFsm", kInitShardStateNames, kInitShardEventNames,
     CountOf(kInitShardStateNames), CountOf(kInitShardEventNames)},
    {1, "RShardFsm", kRecoveryShardStateNames, kRecoveryShardEventNames,
     CountOf(kRecoveryShardStateNames), CountOf(kRecoveryShardEventNames)},
    {2, "MShardFsm", kMigrationShardStateNames, kMigrationShardEventNames,
     CountOf(kMigrationShardStateNames), CountOf(kMigrationShardEventNames)},
};

static_assert(g_PG_desc[kPGRWFSM].state_cnt == kPGRWStateCnt && g_PG_desc[kPGRWFSM].event_cnt == 8);
static_assert(g_PG_desc[kPGRecoverFSM].state_cnt == kPGRStateCnt &&
              g_PG_desc[kPGRecoverFSM].event_cnt == 17);
static_assert(g_PG_desc[kPGMigrationFSM].state_cnt == kPGMStateCnt &&
              g_PG_desc[kPGMigrationFSM].event_cnt == 9);
static_assert(g_PG_desc[kPGScrubFSM].state_cnt == kPGSStateCnt &&
              g_PG_desc[kPGScrubFSM].event_cnt == 6);
static_assert(g_shard_desc[0].state_cnt == 8 && g_shard_desc[0].event_cnt == 7);
static_assert(g_shard_desc[1].state_cnt == 6 && g_shard_desc[1].event_cnt == 5);
static_assert(g_shard_desc[2].state_cnt == 6 && g_shard_desc[2].event_cnt == 5);

}  // namespace dovex::orvo::store::qn
