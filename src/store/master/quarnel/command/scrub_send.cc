// One scrub or repair send to the agent of a PG's first init shard.
#include "orvo_log.h"
#include "rpc/callback.h"
#include "rpc/channel.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/chunk_distribution_map/cd_map_mgt.h"
#include "store/master/quarnel/command/chunk_server_adapter.h"
#include "store/master/quarnel/command/detail/agent_calls.h"
#include "store/master/quarnel/command/detail/command_gate.h"
#include "store/master/quarnel/command/pg_command.h"
#include "store/master/quarnel/pg_management/scrub_scheduler.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {

// The cast relies on SndScrubCmd having stored the response type that belongs to cmd_type:
// RepairChunkResponse for a repair, ScrubPGResponse for both kinds of scrub.
AgentAnswer ScrubCmdAsyncCtx::answer() const {
  if (cmd_type == kScrubCmdRepair) {
    return AnswerOf(static_cast<const ::store::RepairChunkResponse&>(*response));
  }
  return AnswerOf(static_cast<const ::store::ScrubPGResponse&>(*response));
}

// Runs when the call is done and only passes the reply on: owner is not used here but in the
// posted work, where HandleScrubCmdReply may touch the context map.
void ChunkServerAdapter::ScrubCmdAsyncCallback(const std::shared_ptr<CommandGate>& gate,
                                               PGCommand* owner,
                                               const std::shared_ptr<ScrubCmdAsyncCtx>& call) {
  gate->Post([owner, call] { owner->HandleScrubCmdReply(call); });
}

// kCmdRetSent means that a call went out and its callback will bring the result. With any other
// value no call was made, and the caller must settle the task itself.
int ChunkServerAdapter::SndScrubCmd(ScrubCmdCtx& ctx, const SafePGInfo& pg) {
  const uint64_t cdmap_ver = links_.maps->GetCDMapVerByPoolId(GetPoolIdByPGId(ctx.pg_id));
  // Must come before begin() is dereferenced below.
  if (pg.init_set.empty()) return kCmdRetError;
  const uint32_t vdisk_id = pg.init_set.begin()->first;
  std::string addr;
  const std::shared_ptr<Topology> topo = links_.topology->GetTopo();
  if (topo == nullptr || !topo->GetQuarnelAgentAddrByVdiskId(vdisk_id, &addr)) {
    return kCmdRetError;
  }
  rpc::Channel* channel = GetChannelByEndpoint(addr);
  if (channel == nullptr) {
    QN_LOG(error) << "Get BRPC Channal for disk:" << vdisk_id << " failed. addr=" << addr;
    return kCmdRetError;
  }
  // The callback shares ownership of this object, which keeps the controller, stub, request and
  // response alive after this method returns and until the reply has been handled.
  auto call = std::make_shared<ScrubCmdAsyncCtx>(ctx, pg);
  call->stub = std::make_unique<::store::QuarnelAgentService_Stub>(channel);
  GuardSends(&call->cntl);
  QN_LOG(info) << "Send scrub cmd start. pg_id=" << PGIDFormatter(ctx.pg_id)
               << ", cmd_type=" << uint32_t(ctx.cmd_type) << ", task_id=" << ctx.task_id;
  PGCommand* owner = links_.owner;
  // A factory and not a ready callback: the repair path can still return without a call, and a
  // callback made earlier would then be left over. It captures its own reference to the gate.
  auto done = [&] {
    return rpc::NewCallback([gate = owner->gate_, owner, call] {
      ScrubCmdAsyncCallback(gate, owner, call);
    });
  };
  if (ctx.cmd_type != kScrubCmdRepair) {
    auto request = std::make_unique<::store::ScrubPGRequest>();
    auto response = std::make_unique<::store::ScrubPGResponse>();
    request->set_cdmap_ver(cdmap_ver);
    request->set_vdisk_session(0);
    request->set_pg_id(ctx.pg_id);
    request->set_task_id(ctx.task_id);
    request->set_max_bw(static_cast<uint32_t>(
        MasterConfig::GetInstance().Get(&common::Configs::qn_scrub_max_deepscrub_bw_mb)));
    request->set_is_deep(ctx.cmd_type == kScrubCmdDeepScrub);
    // A new task starts at chunk 0. Later sends start at the chunk the last answer reported: after
    // last_chunk_id=128 the next request carries 128.
    request->set_first_chunk_id(ctx.last_chunk_id);
    for (const auto& entry : pg.init_set) request->add_pg_disks(entry.first);
    ::store::ScrubPGRequest* sent = request.get();
    ::store::ScrubPGResponse* answer = response.get();
    // The raw pointers were taken first because request and response are empty after the move. The
    // messages themselves stay where they are, so the pointers remain valid.
    call->request = std::move(request);
    call->response = std::move(response);
    call->stub->DealScrubPG(&call->cntl, sent, answer, done());
    return kCmdRetSent;
  }
  auto request = std::make_unique<::store::RepairChunkRequest>();
  // The chunk list is read anew at each send, so a repair asks for the chunks that have a scrub
  // result at that moment.
  const uint64_t chunks = links_.scrubs->ForEachScrubResultOfChunkByPGId(
      ctx.pg_id, [&request](const QNChunkScrubResult& result) {
        request->add_chunks(result.chunk_id);
      });
  // Nothing to repair counts as success: PGScrubTaskKick passes this on to ProcessScrubReturn,
  // which reports SE_TCMP and stops the task without any call to the agent.
  if (chunks == 0) {
    QN_LOG(debug) << "No chunks need to repair for pg(" << PGIDFormatter(ctx.pg_id) << "). ";
    return kCmdRetSucc;
  }
  auto response = std::make_unique<::store::RepairChunkResponse>();
  request->set_cdmap_ver(cdmap_ver);
  request->set_vdisk_session(0);
  request->set_pg_id(ctx.pg_id);
  request->set_task_id(ctx.task_id);
  request->set_max_bw(0);
  for (const auto& entry : pg.init_set) request->add_pg_disks(entry.first);
  ::store::RepairChunkRequest* sent = request.get();
  ::store::RepairChunkResponse* answer = response.get();
  // As in the scrub branch, the call takes ownership before the send, since the agent's answer is
  // written after this method has returned.
  call->request = std::move(request);
  call->response = std::move(response);
  call->stub->DealRepairChunk(&call->cntl, sent, answer, done());
  return kCmdRetSent;
}

}  // namespace dovex::orvo::store::qn
