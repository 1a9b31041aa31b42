// The transition tables of the seven machines, as data: per machine one list
// of its handled cells (state, event, next state), expanded once into the
// engine's state x event cell array. Every cell not listed is not handled.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "store/master/quarnel/pg_management/fsm_handler.h"
#include "store/master/quarnel/pg_management/pg_fsm_types.h"

namespace dovex::orvo::store::qn {

// One handled cell as a plain number triple. The fields carry no machine type, so nothing in a row
// says which machine's enumerators it uses; only the machine constant given at expansion ties the
// list to a state and event count.
struct FsmTransition {
  int32_t state;
  int32_t event;
  int32_t next_state;
};

// Read-write PG machine: 9 handled cells.
inline constexpr FsmTransition kRWPGTransitions[] = {
    {RW_W, RWE_RS, RW_R},  {RW_W, RWE_MS, RW_C},   {RW_R, RWE_BSL, RW_U},
    {RW_R, RWE_WKG, RW_C}, {RW_U, RWE_RRS, RW_C},  {RW_C, RWE_RC, RW_C},
    {RW_C, RWE_MC, RW_C},  {RW_C, RWE_BSL, RW_U},  {RW_C, RWE_SRW, RW_W},
};

// Recovery PG machine: 28 handled cells.
inline constexpr FsmTransition kRecoverPGTransitions[] = {
    {R_ACT, RE_DOWN, R_DGR},          {R_ACT, RE_DEAD, R_DGR},
    {R_ACT, RE_CKRD, R_ACT},          {R_DGR, RE_DOWN, R_DGR},
    {R_DGR, RE_IVAL, R_UCT},          {R_DGR, RE_UP, R_DGR},
    {R_DGR, RE_DEAD, R_DGR},          {R_DGR, RE_STAT, R_SLG},
    {R_SLG, RE_SELS, R_SLD},          {R_SLG, RE_SELF, R_SLG},
    {R_SLG, RE_IVAL, R_UCT},          {R_SLD, RE_IVAL, R_UCT},
    {R_SLD, RE_UP, R_SLD},            {R_SLD, RE_DEAD, R_SLD},
    {R_SLD, RE_RCVS, R_RCV},          {R_SLD, RE_DSKR_NEEDED, R_WTD},
    {R_SLD, RE_ACTV, R_ACT},          {R_UCT, RE_SELS, R_UCT},
    {R_UCT, RE_SELF, R_UCT},          {R_UCT, RE_UP, R_UCT},
    {R_UCT, RE_FCSS, R_SLD},          {R_UCT, RE_FCSF, R_UCT},
    {R_RCV, RE_RCVR, R_SLD},          {R_WTD, RE_UP, R_SLD},
    {R_WTD, RE_DSKF, R_WTD},          {R_WTD, RE_DSKR_ASSIGNED, R_BCF},
    {R_BCF, RE_UP, R_SLD},            {R_BCF, RE_BKFR, R_SLD},
};

// Migration PG machine: 10 handled cells.
inline constexpr FsmTransition kMigrationPGTransitions[] = {
    {M_CMP, ME_STAT, M_SLG}, {M_CMP, ME_CKRD, M_CMP}, {M_SLG, ME_SELS, M_WKG},
    {M_SLG, ME_SELF, M_SLG}, {M_SLG, ME_CMP, M_CMP},  {M_WKG, ME_RET, M_CHK},
    {M_CHK, ME_REDO, M_WKG}, {M_CHK, ME_UP, M_CHK},   {M_CHK, ME_DEAD, M_CHK},
    {M_CHK, ME_CMP, M_CMP},
};

// Scrub PG machine: 19 handled cells.
inline constexpr FsmTransition kScrubPGTransitions[] = {
    {S_CMP, SE_PFSC, S_WSCH},   {S_CMP, SE_PFRP, S_WRSCH},  {S_WSCH, SE_TSCH, S_SRUN},
    {S_WSCH, SE_RSET, S_CMP},   {S_SRUN, SE_TFAI, S_WRSCR}, {S_SRUN, SE_TCMP, S_SCMP},
    {S_SRUN, SE_RSET, S_CMP},   {S_SCMP, SE_TCMP, S_CMP},   {S_SCMP, SE_PFRP, S_WRSCH},
    {S_SCMP, SE_RSET, S_CMP},   {S_WRSCH, SE_TSCH, S_RPRUN}, {S_WRSCH, SE_RSET, S_CMP},
    {S_RPRUN, SE_TFAI, S_WRREP}, {S_RPRUN, SE_TCMP, S_CMP},  {S_RPRUN, SE_RSET, S_CMP},
    {S_WRSCR, SE_TSCH, S_SRUN}, {S_WRSCR, SE_RSET, S_CMP},  {S_WRREP, SE_TSCH, S_RPRUN},
    {S_WRREP, SE_RSET, S_CMP},
};

// Init shard machine: 20 handled cells.
inline constexpr FsmTransition kInitShardTransitions[] = {
    {ISS_UPED, ISE_DW, ISS_DOWN}, {ISS_UPED, ISE_DD, ISS_DEAD}, {ISS_UPED, ISE_SS, ISS_UPSL},
    {ISS_DOWN, ISE_UP, ISS_UPIG}, {ISS_DOWN, ISE_DD, ISS_DEAD}, {ISS_DOWN, ISE_FU, ISS_UPIG},
    {ISS_DEAD, ISE_FU, ISS_UPIG}, {ISS_UPIG, ISE_DW, ISS_DOWN}, {ISS_UPIG, ISE_DD, ISS_DEAD},
    {ISS_UPIG, ISE_SS, ISS_UPCK}, {ISS_UPIG, ISE_RS, ISS_UPCK}, {ISS_UPSL, ISE_DW, ISS_DWSL},
    {ISS_UPSL, ISE_DD, ISS_DDSL}, {ISS_DWSL, ISE_UP, ISS_UPSL}, {ISS_DWSL, ISE_DD, ISS_DDSL},
    {ISS_DWSL, ISE_FU, ISS_UPSL}, {ISS_DDSL, ISE_FU, ISS_UPSL}, {ISS_UPCK, ISE_DW, ISS_DOWN},
    {ISS_UPCK, ISE_DD, ISS_DEAD}, {ISS_UPCK, ISE_CS, ISS_UPSL},
};

// Recovery shard machine: 12 handled cells.
inline constexpr FsmTransition kRecoveryShardTransitions[] = {
    {RSS_UPRG, RSE_DW, RSS_DWRG}, {RSS_UPRG, RSE_DD, RSS_DDRG}, {RSS_UPRG, RSE_RS, RSS_UPRD},
    {RSS_DWRG, RSE_UP, RSS_UPRG}, {RSS_DWRG, RSE_DD, RSS_DDRG}, {RSS_DWRG, RSE_RS, RSS_DWRD},
    {RSS_DDRG, RSE_RS, RSS_DDRD}, {RSS_UPRD, RSE_DW, RSS_DWRD}, {RSS_UPRD, RSE_DD, RSS_DDRD},
    {RSS_DWRD, RSE_UP, RSS_UPRD}, {RSS_DWRD, RSE_DD, RSS_DDRD}, {RSS_DDRD, RSE_FU, RSS_UPRD},
};

// Migration shard machine: 11 handled cells (a shard dead before its move
// handles nothing).
inline constexpr FsmTransition kMigrationShardTransitions[] = {
    {MSS_UPMGR, MSE_DW, MSS_DWMGR}, {MSS_UPMGR, MSE_DD, MSS_DDMGR},
    {MSS_UPMGR, MSE_MS, MSS_UPCMP}, {MSS_DWMGR, MSE_UP, MSS_UPMGR},
    {MSS_DWMGR, MSE_DD, MSS_DDMGR}, {MSS_DWMGR, MSE_MS, MSS_DWCMP},
    {MSS_UPCMP, MSE_DW, MSS_DWCMP}, {MSS_UPCMP, MSE_DD, MSS_DDCMP},
    {MSS_DWCMP, MSE_UP, MSS_UPCMP}, {MSS_DWCMP, MSE_DD, MSS_DDCMP},
    {MSS_DDCMP, MSE_FU, MSS_UPCMP},
};

// The cell array of a machine: every cell not handled, holding its own row's
// state, then the listed cells handled. A listed cell outside the machine's
// counts, or listed twice, fails the build.
template <uint32_t kStates, uint32_t kEvents, size_t kListed>
constexpr std::array<FSMItem, kStates * kEvents> ExpandTransitions(
    const FsmTransition (&listed)[kListed]) {
  // The cells are laid out row by row, one row per state, the same index FSMHandler::Cell
  // computes. With 5 events, state 2 owns cells 10 to 14, and its event 3 is cell 2 * 5 + 3 = 13.
  std::array<FSMItem, kStates * kEvents> cells{};
  for (uint32_t s = 0; s < kStates; ++s) {
    // A default FSMItem would name state 0 as the next state; giving each row its own state makes
    // an unlisted cell read as "stay here".
    for (uint32_t e = 0; e < kEvents; ++e) cells[s * kEvents + e] = FSMItem{false, int32_t(s)};
  }
  for (const FsmTransition& t : listed) {
    // The event check is needed even though the array has bounds: with 5 events, state 0 with
    // event 5 gives index 5, a valid cell that belongs to state 1, event 0.
    if (t.state < 0 || uint32_t(t.state) >= kStates || t.event < 0 ||
        uint32_t(t.event) >= kEvents || t.next_state < 0 || uint32_t(t.next_state) >= kStates) {
      // Reaching a throw ends constant evaluation, so a constexpr table built from such a list
      // does not compile. The guarantee rests on the tables below being constexpr; a call
      // evaluated at run time would throw instead.
      throw "transition outside the machine";
    }
    FSMItem& cell = cells[t.state * kEvents + t.event];
    // Catches a repeated (state, event) pair even when both rows name the same next state. Without
    // it the later row would silently replace the earlier one.
    if (cell.handled) throw "transition listed twice";
    cell = FSMItem{true, t.next_state};
  }
  return cells;
}

// Takes the array size from the machine's descriptor and deduces kListed from the list, so adding
// a transition needs no count changed here. The return type is auto because each machine's array
// may have a different size.
template <int32_t kMachine, size_t kListed>
constexpr auto ExpandPGTransitions(const FsmTransition (&listed)[kListed]) {
  return ExpandTransitions<g_PG_desc[kMachine].state_cnt, g_PG_desc[kMachine].event_cnt>(listed);
}
template <uint32_t kMachine, size_t kListed>
constexpr auto ExpandShardTransitions(const FsmTransition (&listed)[kListed]) {
  return ExpandTransitions<g_shard_desc[kMachine].state_cnt, g_shard_desc[kMachine].event_cnt>(
      listed);
}

// List and machine constant must be paired by hand: a list given to the wrong machine still
// compiles if its numbers fit that machine's counts. As namespace-scope constants the tables last
// for the whole program, as FSMHandler needs for a table it does not own.
inline constexpr auto kRWPGTable = ExpandPGTransitions<kPGRWFSM>(kRWPGTransitions);
// A listed self-move such as R_SLG with RE_SELF differs from an unlisted cell: CanEventBeHandled
// returns true for it, and FSMRun calls the setter although the state stays R_SLG.
inline constexpr auto kRecoverPGTable = ExpandPGTransitions<kPGRecoverFSM>(kRecoverPGTransitions);
// M_WKG has one way out, ME_RET to M_CHK. ME_CMP is handled in M_SLG and M_CHK but not in M_WKG,
// so a working run must finish through ME_RET, as MIGRATION_WORKINGAction does when it finds a
// dead shard.
inline constexpr auto kMigrationPGTable =
    ExpandPGTransitions<kPGMigrationFSM>(kMigrationPGTransitions);
// Each listed state other than S_CMP handles SE_RSET by going to S_CMP; a state added to this
// machine needs its own row to be resettable.
inline constexpr auto kScrubPGTable = ExpandPGTransitions<kPGScrubFSM>(kScrubPGTransitions);
// No row leads back to ISS_UPED. A shard that goes down and returns passes ISS_UPIG and ISS_UPCK
// and ends in ISS_UPSL.
inline constexpr auto kInitShardTable =
    ExpandShardTransitions<kInitShardFSM>(kInitShardTransitions);
// RSE_RS keeps the up, down or dead half of the state: RSS_DWRG becomes RSS_DWRD. RSE_FU is
// handled in RSS_DDRD but not in RSS_DDRG.
inline constexpr auto kRecoveryShardTable =
    ExpandShardTransitions<kRecoveryShardFSM>(kRecoveryShardTransitions);
// MSE_DD is unhandled in MSS_DDMGR and MSS_DDCMP, so raising it for a whole migration set leaves
// the shards already dead unchanged.
inline constexpr auto kMigrationShardTable =
    ExpandShardTransitions<kMigrationShardFSM>(kMigrationShardTransitions);

}  // namespace dovex::orvo::store::qn
