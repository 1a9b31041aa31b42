// One PG command to one vdisk's agent: the method and request of the
// command's kind, the vdisks it names, the PG's record of the send, and the
// asynchronous call whose answer goes to the command thread.
#include "orvo_log.h"
#include "rpc/callback.h"
#include "rpc/channel.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/command/chunk_server_adapter.h"
#include "store/master/quarnel/command/detail/agent_calls.h"
#include "store/master/quarnel/command/detail/command_gate.h"
#include "store/master/quarnel/command/pg_command.h"
#include "store/master/quarnel/pg_management/pg_mgt.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

// Which shards a kind names to the agent, by position: init shards in
// `init_states` (all when `every_init`), then shards of the second set in
// `second_state`, which take over the position of the init shard there.
struct DiskListRule {
  std::initializer_list<int32_t> init_states;
  bool every_init;
  // A pointer to member, so that one loop in DiskIdSet can walk either the recovery set or the
  // migration set.
  SafeShardMap SafePGInfo::*second_set;
  int32_t second_state;
};

// The rules are statics for a reason: an initializer_list only refers to its array, which lives as
// long as the static it initialises, and callers keep a reference to the rule. The default covers
// kCmdSeal and kCmdMigrationSeal.
const DiskListRule& DiskListRuleOf(uint32_t kind) {
  static const DiskListRule kSeal{{ISS_UPED, ISS_UPSL}, false, &SafePGInfo::recovery_set, RSS_UPRD};
  static const DiskListRule kForceSeal{
      {ISS_UPED, ISS_UPIG, ISS_UPSL, ISS_UPCK}, false, &SafePGInfo::recovery_set, RSS_UPRD};
  // A copy names sealed init shards only, as its sources; ISS_UPED shards, which a seal names, are
  // left out.
  static const DiskListRule kCopy{{ISS_UPSL}, false, &SafePGInfo::recovery_set, RSS_UPRD};
  static const DiskListRule kMigrationCheck{{}, true, &SafePGInfo::migration_set, MSS_UPCMP};
  static const DiskListRule kRecoverCheck{{}, true, &SafePGInfo::recovery_set, RSS_UPRD};
  switch (kind) {
    case kCmdForceSeal: return kForceSeal;
    case kCmdRecover:
    case kCmdBackfill:
    case kCmdMigration: return kCopy;
    case kCmdMigrationCheck: return kMigrationCheck;
    case kCmdRecoverCheck: return kRecoverCheck;
    default: return kSeal;
  }
}

bool IsCopyKind(uint32_t kind) {
  return kind == kCmdRecover || kind == kCmdBackfill || kind == kCmdMigration;
}

// The vdisks the request names, in position order. A placed shard whose
// position is not below the init set's size is a failed check.
std::vector<uint32_t> DiskIdSet(const PGCommandCtx& ctx) {
  const DiskListRule& rule = DiskListRuleOf(ctx.cmd_idx);
  const bool check_kind = rule.every_init;
  // One slot per init position, with 0 for an empty one. Say positions 0, 1 and 2 hold vdisks 11,
  // 12 and 13, and 12 is in no listed state. The result is {11, 13}, or {11, 20, 13} when vdisk 20
  // of the second set stands at position 1 in the wanted state.
  std::vector<uint32_t> disk_id_set(ctx.pg.init_set.size(), 0);
  for (const auto& [vdisk_id, shard] : ctx.pg.init_set) {
    bool placed = rule.every_init;
    // With an empty init_states the loop does nothing and every_init alone decides.
    for (int32_t state : rule.init_states) placed = placed || shard.shard_fsm == state;
    if (!placed) {
      if (IsCopyKind(ctx.cmd_idx) && shard.shard_fsm == ISS_UPED) {
        // Up but not sealed: it cannot serve as a source of the copy.
        QN_LOG(warning) << "Cmd(" << ctx.cmd_id << "), " << shard
                        << " is not sealed: not a source of the copy.";
      }
      continue;
    }
    ORVO_ASSERT(shard.shard_pos < disk_id_set.size());
    disk_id_set[shard.shard_pos] = vdisk_id;
  }
  // Has to follow the init loop: a shard of the second set overwrites the slot of the init shard
  // at its position.
  for (const auto& [vdisk_id, shard] : ctx.pg.*rule.second_set) {
    // The check kinds test the position of each shard in the second set, also of those the next
    // line skips. The other kinds test it only for shards they place.
    if (check_kind) ORVO_ASSERT(shard.shard_pos < disk_id_set.size());
    if (shard.shard_fsm != rule.second_state) continue;
    ORVO_ASSERT(shard.shard_pos < disk_id_set.size());
    disk_id_set[shard.shard_pos] = vdisk_id;
  }
  std::vector<uint32_t> named;
  // Empty slots are dropped, so an index in the result is not a shard position, and 0 cannot be
  // named as a vdisk.
  for (uint32_t vdisk_id : disk_id_set) {
    if (vdisk_id != 0) named.push_back(vdisk_id);
  }
  return named;
}

// The max chunk id of the target's shard (init, then recovery, then
// migration set); 0 when no set holds it.
uint64_t TargetFirstChunk(const SafePGInfo& pg, uint32_t vdisk_id) {
  // The first set that holds the vdisk wins, so the order of this list decides when it is in more
  // than one.
  for (const SafeShardMap* set : {&pg.init_set, &pg.recovery_set, &pg.migration_set}) {
    auto it = set->find(vdisk_id);
    if (it != set->end()) return it->second.max_chunk_id;
  }
  return 0;
}

void SetDisks(google::protobuf::RepeatedField<uint32_t>* field, const std::vector<uint32_t>& disks) {
  field->Reserve(static_cast<int>(disks.size()));
  for (uint32_t vdisk_id : disks) field->Add(vdisk_id);
}

}  // namespace

// Runs on an RPC library thread, so it must not touch `owner` itself; the pointer is used only
// inside the task, on the command thread. When Post refuses, the task goes unrun and the call is
// freed with its last holder.
void ChunkServerAdapter::HandleAdapterCmdAsync(const std::shared_ptr<CommandGate>& gate,
                                               PGCommand* owner,
                                               const std::shared_ptr<AdapterAsyncCtx>& call) {
  gate->Post([owner, call] { owner->HandleAdapterCmdReply(call); });
}

// Fills the call step by step: record, address, channel, stub, then the request of the kind. Each
// failure return comes before the call enters the pool, so a call in the pool has been handed to
// the RPC layer. The context is copied into the call, and the caller need not keep its own.
void ChunkServerAdapter::SndCmdAsync(uint32_t vdisk_id, const PGCommandCtx& ctx, SndCmdAyncCb cb) {
  ORVO_ASSERT(cb != nullptr);
  // Read anew for each send, so a changed limit takes effect with the next one. Backfill and
  // migration replace it below with their own limit; the checks send none.
  uint32_t bw = static_cast<uint32_t>(
      MasterConfig::GetInstance().Get(&common::Configs::qn_max_pg_recover_qna_bw));
  const uint32_t pg_id = ctx.pg.pg_id;
  auto call = std::make_shared<AdapterAsyncCtx>(vdisk_id, ctx);
  PGCommandInfo& record = call->record;
  record.src_vdisk_id = vdisk_id;
  // Taken once and used for both the record and the request, so the two name the same map version.
  record.cdmap_version = links_.maps->GetCDMapVerByPoolId(GetPoolIdByPGId(pg_id));
  record.valid = true;
  record.cmd_idx = ctx.cmd_idx;
  record.pg_gen = static_cast<uint32_t>(ctx.pg.pg_gen);
  record.task_id = ctx.cmd_id;

  const std::shared_ptr<Topology> topo = links_.topology->GetTopo();
  const bool found = topo != nullptr && topo->GetQuarnelAgentAddrByVdiskId(vdisk_id, &call->addr);
  QN_LOG(info) << "Cmd(" << ctx.cmd_id << "), vdisk(" << vdisk_id << "): addr: " << call->addr
               << ".";
  // Set ahead of both steps it stands for, the address lookup and the channel. A command refused
  // later for its kind leaves kRecordStubBuilt instead.
  record.result = kRecordNoChannel;
  // Stores the record, then runs cb inside this very call, so a caller must be ready for its
  // callback before SndCmdAsync returns. It uses the parameter cb and is of no use once that has
  // been moved into the call.
  auto fail_now = [&] {
    links_.pgs->UpdatePGComandInfoInUpdate(pg_id, record);
    cb(kVdiskFailed, vdisk_id, ctx);
  };
  if (!found) return fail_now();
  rpc::Channel* channel = GetChannelByEndpoint(call->addr);
  if (channel == nullptr) {
    QN_LOG(info) << "Cmd(" << ctx.cmd_id << "), vdisk(" << vdisk_id << "): addr: " << call->addr
                 << " init channel failed.";
    return fail_now();
  }
  // The stub only borrows the channel, which stays in the adapter's cache. The stub itself is kept
  // in the call because the call goes on after this function returns.
  call->stub = std::make_unique<::store::QuarnelAgentService_Stub>(channel);
  GuardSends(&call->cntl);
  record.result = kRecordStubBuilt;

  // A vdisk without a session entry is sent as 0. The check requests carry no session.
  auto session = ctx.vdisk_sessions.find(vdisk_id);
  const uint64_t vdisk_session = session == ctx.vdisk_sessions.end() ? 0 : session->second;
  switch (ctx.cmd_idx) {
    case kCmdSeal:
    case kCmdForceSeal:
    case kCmdMigrationSeal: {
      auto request = std::make_unique<::store::SealPGRequest>();
      request->set_cdmap_ver(record.cdmap_version);
      request->set_vdisk_session(vdisk_session);
      request->set_pg_id(pg_id);
      request->set_task_id(ctx.cmd_id);
      request->set_max_bw(bw);
      // A seal starts from the PG's msc, while a copy starts from the max chunk id of the target's
      // own shard.
      request->set_first_chunk_id(ctx.pg.msc);
      // Record and request are filled from the same list, so the stored record shows the vdisks
      // the agent was given.
      record.vdisk_set = DiskIdSet(ctx);
      SetDisks(request->mutable_auth_disk_set(), record.vdisk_set);
      call->request = std::move(request);
      call->response = std::make_unique<::store::SealPGResponse>();
      break;
    }
    case kCmdRecover:
    case kCmdBackfill:
    case kCmdMigration: {
      if (ctx.cmd_idx != kCmdRecover) {
        bw = static_cast<uint32_t>(
            MasterConfig::GetInstance().Get(&common::Configs::qn_max_pg_bio_bw));
      }
      auto request = std::make_unique<::store::RecoveryPGRequest>();
      request->set_cdmap_ver(record.cdmap_version);
      request->set_vdisk_session(vdisk_session);
      request->set_pg_id(pg_id);
      request->set_task_id(ctx.cmd_id);
      request->set_max_bw(bw);
      request->set_first_chunk_id(TargetFirstChunk(ctx.pg, vdisk_id));
      record.vdisk_set = DiskIdSet(ctx);
      SetDisks(request->mutable_src_disk(), record.vdisk_set);
      request->set_dst_disk(vdisk_id);
      call->request = std::move(request);
      call->response = std::make_unique<::store::RecoveryPGResponse>();
      break;
    }
    case kCmdMigrationCheck:
    case kCmdRecoverCheck: {
      auto request = std::make_unique<::store::PGFastCheckRequest>();
      request->set_cdmap_ver(record.cdmap_version);
      request->set_pg_id(pg_id);
      request->set_task_id(ctx.cmd_id);
      record.vdisk_set = DiskIdSet(ctx);
      SetDisks(request->mutable_pg_disks(), record.vdisk_set);
      call->request = std::move(request);
      call->response = std::make_unique<::store::PGFastCheckResponse>();
      break;
    }
    default:
      QN_LOG(warning) << "Cmd(" << ctx.cmd_id << "), unrecognized cmd_idx:" << ctx.cmd_idx << ".";
      return fail_now();
  }
  // Moved only here, after the last failure return, because fail_now still needs it until then.
  call->cb = std::move(cb);

  // The entry has to exist before the answer is handled: ReleaseFromCtxPool asserts that it finds
  // this pointer.
  InsertToCtxPool(call.get());
  // The call's records live as long as its completion holds them; the
  // completion hands them to the command thread when the layer still runs.
  PGCommand* owner = links_.owner;
  // The gate is captured as a shared pointer of its own, so a completion that comes after the
  // command layer has gone still finds a closed gate to ask instead of reaching through `owner`.
  google::protobuf::Closure* done =
      rpc::NewCallback([gate = owner->gate_, owner, call] {
        HandleAdapterCmdAsync(gate, owner, call);
      });
  ::store::QuarnelAgentService_Stub& stub = *call->stub;
  // The unchecked casts rely on these branches grouping the kinds as the switch above did. What
  // reaches the last one is a seal kind, since the switch has refused unknown kinds.
  if (ctx.cmd_idx == kCmdMigrationCheck || ctx.cmd_idx == kCmdRecoverCheck) {
    stub.DealPGFastCheckRequest(&call->cntl,
                                static_cast<::store::PGFastCheckRequest*>(call->request.get()),
                                static_cast<::store::PGFastCheckResponse*>(call->response.get()),
                                done);
  } else if (IsCopyKind(ctx.cmd_idx)) {
    stub.DealRecoveryPG(&call->cntl, static_cast<::store::RecoveryPGRequest*>(call->request.get()),
                        static_cast<::store::RecoveryPGResponse*>(call->response.get()), done);
  } else {
    stub.DealSealPG(&call->cntl, static_cast<::store::SealPGRequest*>(call->request.get()),
                    static_cast<::store::SealPGResponse*>(call->response.get()), done);
  }
}

}  // namespace dovex::orvo::store::qn
