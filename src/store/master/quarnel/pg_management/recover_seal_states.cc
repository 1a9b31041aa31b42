// The active, degraded and sealing recovery states, and the completions of
// the recover check, the seal and the force seal.
#include <utility>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/detail/pg_machine_support.h"
#include "store/master/quarnel/pg_management/detail/recover_seal_completions.h"
#include "store/master/quarnel/pg_management/pg_fsm_handler.h"
#include "store/master/quarnel/pg_management/recover_pg_fsm.h"
#include "store/master/quarnel/pg_management/shard_fsm.h"

namespace dovex::orvo::store::qn {
namespace {

// The live PG of a completion; null (and the info line) when its pool took
// it away.
PGInfo* LivePG(PGMgt& registry, uint32_t pg_id, const SafePGInfo& copy) {
  PGInfo* pg = registry.GetPGInfoByPGId(pg_id);
  if (pg == nullptr) QN_LOG(info) << copy << ", pool is deleted.";
  return pg;
}

void RecoverCheckCompletion(PGMgt& registry, bool is_discard, int ret, const SafePGInfo& copy,
                            uint32_t round) {
  PGInfo* pg = LivePG(registry, copy.pg_id, copy);
  if (pg == nullptr) return;
  if (is_discard) {
    QN_LOG(info) << "discard pginfo(" << *pg << "), safe_pg_info(" << copy
                 << "), is_discard: " << int(is_discard) << ",ret: " << ret << ".";
    return;
  }
  if (round != pg->recover_check_round) {
    // A later check is out: its own end decides what comes next, a pass as
    // much as a failure. What a pass proves is this check's alone.
    QN_LOG(info) << *pg << ", check result: " << ret << ", a later check is out.";
    return;
  }
  PoolEventCollect& events = registry.events();
  if (ret != 0 || pg->pg_gen != copy.pg_gen) {
    QN_LOG(info) << "pg_gen pginfo(" << *pg << "), pg_gen safe_pg_info(" << copy
                 << "), check result: " << ret << " redo.";
    // A check of an older generation is redone at once: it says nothing of
    // the PG as it is, and the generation steps only when the published PG
    // changes, which a check does not do. A failure of this generation waits
    // qn_gen_pg_event_ms, as the other retries of this machine do: an agent
    // that finds a chunk inconsistent answers so every time it is asked.
    // A check sent meanwhile (another road into this machine) takes the
    // retry's place.
    if (pg->pg_gen != copy.pg_gen) {
      events.PoolPGExternEventNotify(*pg, kEventRecoverPG, RE_CKRD);
    } else {
      const uint32_t pg_id = pg->pg_id;
      PGMgt* target = &registry;
      events.PoolPGExternEventNotifyDelay(pg_id, kEventRecoverPG, RE_CKRD, [target, pg_id, round] {
        const PGInfo* now = target->GetPGInfoByPGId(pg_id);
        return now != nullptr && now->recover_check_round == round;
      });
    }
    return;
  }
  QN_LOG(info) << "pginfo(" << *pg << "), safe_pg_info(" << copy
               << "), is_discard: " << int(is_discard) << ", ret: " << ret << ".";
  pg->recover_check_passed = true;
  for (const auto& [vdisk, shard] : pg->init_set) {
    if (InitShardState(*shard) == ISS_UPCK) {
      events.PoolShardExternEventNotify(pg->pg_id, vdisk, kEventInitShard, ISE_CS);
    }
  }
  events.PoolPGExternEventNotify(*pg, kEventRWPG, RWE_RC);
}

// What tells the seal and the force-seal completions apart.
struct SealKind {
  const char* discard_prefix;  // the discard line's start, before "pginfo("
  int32_t sealed_state;        // the copy's init shards in these states get ISE_SS
  int32_t other_sealed_state;
  int32_t success_event;  // on the recovery machine, at once
  int32_t retry_event;    // on the recovery machine, after qn_gen_pg_event_ms
  int32_t sending_state;  // the recovery state that sends the command
};
constexpr SealKind kSeal{"discard ", ISS_UPED, ISS_UPED, RE_SELS, RE_SELF, R_SLG};
constexpr SealKind kForceSeal{"", ISS_UPED, ISS_UPIG, RE_FCSS, RE_FCSF, R_UCT};

void SealCompletion(const SealKind& kind, PGMgt& registry, uint32_t pg_id, bool is_discard,
                    int ret, const SafePGInfo& copy) {
  PGInfo* pg = LivePG(registry, pg_id, copy);
  if (pg == nullptr) return;
  PoolEventCollect& events = registry.events();
  if (is_discard) {
    QN_LOG(info) << kind.discard_prefix << "pginfo(" << *pg << "), safe_pg_info(" << copy
                 << "), is_discard: " << int(is_discard) << ",ret: " << ret << ".";
    // Another machine's command (a migration's seal retry) replaced it: the
    // recovery machine, still waiting for this end, seals again later.
    if (RecoverPGFsmHandler::GetInstance().PGInfoStateGet(pg) == kind.sending_state) {
      events.PoolPGExternEventNotifyDelay(pg_id, kEventRecoverPG, kind.retry_event);
    }
    return;
  }
  if (ret != 0 || pg->pg_gen != copy.pg_gen) {
    QN_LOG(info) << "discard different pg_gen, pginfo(" << *pg << "), safe_pg_info(" << copy
                 << "), is_discard: " << int(is_discard) << ",ret: " << ret << ".";
    events.PoolPGExternEventNotifyDelay(pg_id, kEventRecoverPG, kind.retry_event);
    return;
  }
  QN_LOG(info) << "safe_pg_info(" << copy << "), receive event: kInitShardEvent_Seal_S.";
  // The shards as they were when the seal was sent: one that was not up
  // then was not sealed, whatever it is now.
  for (const auto& [vdisk, shard] : copy.init_set) {
    const int32_t state = InitShardState(shard);
    if (state == kind.sealed_state || state == kind.other_sealed_state) {
      events.PoolShardExternEventNotify(shard.pg_id, vdisk, kEventInitShard,
                                        kInitShardEvent_Seal_S);
    }
  }
  events.PoolPGExternEventNotify(pg_id, kEventRecoverPG, kind.success_event);
}

}  // namespace

PGCommandCallback SealCallback(PGMgt& registry) {
  PGMgt* target = &registry;
  return OnUpdateThread(registry, [target](bool is_discard, int ret, const SafePGInfo& copy) {
    SealCompletion(kSeal, *target, copy.pg_id, is_discard, ret, copy);
  });
}

PGCommandCallback ForceSealCallback(PGMgt& registry, uint32_t pg_id) {
  PGMgt* target = &registry;
  return OnUpdateThread(registry,
                        [target, pg_id](bool is_discard, int ret, const SafePGInfo& copy) {
                          SealCompletion(kForceSeal, *target, pg_id, is_discard, ret, copy);
                        });
}

void ACTIVEAction(void* arg) {
  PGInfo& pg = MachinePG(arg);
  QN_LOG(debug) << pg << ", start.";
  PGMgt& registry = RegistryOf(pg);
  if (HoldsPositionLostMeanwhile(pg)) {
    // An init shard went down, died or came back behind without its PG
    // event reaching this state (a leader stopped between the two, or the
    // event was dropped while the PG could not take it): no event will come
    // for it now. Degraded again, the PG seals and heals it as that event
    // would have made it.
    QN_LOG(info) << pg << " a position lost its shard meanwhile: degraded again.";
    registry.events().PoolPGInterEventNotify(pg, kEventRecoverPG, RE_DOWN);
    return;
  }
  bool checking = false;
  for (const auto& entry : pg.init_set) checking |= InitShardState(*entry.second) == ISS_UPCK;
  if (pg.recovery_set.empty() && !checking) {
    // Nothing recovered waits for its check.
    registry.events().PoolPGInterEventNotify(pg, kEventRWPG, RWE_RC);
    return;
  }
  PGMgt* target = &registry;
  pg.recover_check_passed = false;  // until this check's success says otherwise
  const uint32_t round = ++pg.recover_check_round;
  SendPGCommand(registry, &PGCommandLayer::RecoverCheck, "recover check", SafePGInfo(pg),
                OnUpdateThread(registry, [target, round](bool is_discard, int ret,
                                                         const SafePGInfo& copy) {
                  RecoverCheckCompletion(*target, is_discard, ret, copy, round);
                }));
  QN_LOG(debug) << pg << ", end.";
}

void DEGRADEAction(void* arg) {
  PGInfo& pg = MachinePG(arg);
  QN_LOG(debug) << pg << ", start.";
  PGMgt& registry = RegistryOf(pg);
  PoolEventCollect& events = registry.events();
  events.PoolPGInterEventNotify(pg, kEventRWPG, RWE_RS);
  if (!AreInitShardsEnough(&pg)) {
    QN_LOG(info) << pg << ", Invalid.";
    events.PoolPGInterEventNotify(pg, kEventRecoverPG, RE_IVAL);
    return;
  }
  // Ready to seal once no shard is still in between: a shard that died or
  // came back (or is being checked) settles the PG, and so does a set sealed
  // throughout. Shards only down wait for their vdisk to come up or die.
  bool ready = false;
  uint32_t sealed = 0;
  uint32_t down = 0;
  for (const auto& entry : pg.init_set) {
    const int32_t state = InitShardState(*entry.second);
    if (state == ISS_DEAD || state == ISS_UPIG || state == ISS_DDSL || state == ISS_UPCK) {
      ready = true;
      break;
    }
    sealed += state == ISS_UPSL;
    down += IsShardDown(kInitShardFSM, state);
  }
  if (!ready && sealed != pg.init_set.size() && down == 0) {
    // Every shard is up, some unsealed: nothing is left to wait for. A sealed
    // shard beside them was sealed before writes its PG has taken since (its
    // vdisk was down when the PG went read-write): it is behind, as a shard
    // back from down is, and recovered as one.
    for (auto& [vdisk, shard] : pg.init_set) {
      if (InitShardState(*shard) != ISS_UPSL) continue;
      const int32_t behind = SealOutrunByWrites(ISS_UPSL);
      QN_LOG(info) << *shard << " sealed before writes beside it, set to state:" << behind << ".";
      InitShardFsmHandler::GetInstance().ShardFsmSet(shard.get(), behind);
    }
    ready = true;
  }
  if (ready || sealed == pg.init_set.size()) {
    QN_LOG(info) << pg << ", recover start.";
    events.PoolPGInterEventNotify(pg, kEventRecoverPG, RE_STAT);
  }
  QN_LOG(debug) << pg << ", end.";
}

void CHECK_SEALINGAction(void* arg) {
  PGInfo& pg = MachinePG(arg);
  QN_LOG(debug) << pg << ", start.";
  PGMgt& registry = RegistryOf(pg);
  PoolEventCollect& events = registry.events();
  if (!AreInitShardsEnough(&pg)) {
    if (RecoverPGFsmHandler::GetInstance().PGFsmCanEventBeHandled(&pg, RE_IVAL)) {
      events.PoolPGInterEventNotify(pg, kEventRecoverPG, RE_IVAL);
    }
    QN_LOG(debug) << pg << ", end.";
    return;
  }
  events.PoolPGInterEventNotify(pg, kEventRWPG, RWE_WKG);
  // The read-write state before RWE_WKG is taken: the seal goes out only in a
  // cycle that finds the PG already reconstructing.
  if (pg.pg_fsm_table[kPGRWFSM] != RW_C) {
    events.PoolPGInterEventNotify(pg, kEventRecoverPG, RE_SELF);
    QN_LOG(info) << pg << ", end.";
    return;
  }
  pg.max_sealed_chunk = 0;
  for (auto& entry : pg.init_set) entry.second->max_chunk_id = 0;
  SendPGCommand(registry, &PGCommandLayer::SealPG, "seal", SafePGInfo(pg), SealCallback(registry));
  QN_LOG(debug) << pg << ", end.";
}

}  // namespace dovex::orvo::store::qn
