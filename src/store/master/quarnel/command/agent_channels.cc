// The adapter's channel cache and its record of the calls out.
#include "orvo_log.h"
#include "rpc/channel.h"
#include "rpc/controller.h"
#include "store/master/common/leader_fence.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/command/chunk_server_adapter.h"

namespace dovex::orvo::store::qn {
namespace {

// The most an agent's answer may carry. Every answer of the agent service is
// three numbers (r, rate, last_chunk_id: 23 bytes at most) behind a meta
// that may hold an error text; an answer beyond this is refused as soon as
// its header arrives, unread, and its command has failed. Anything larger
// would be read on the I/O thread that also reads the nodes' heartbeats.
constexpr int64_t kMaxAgentAnswerBytes = 64 * 1024;

}  // namespace

ChunkServerAdapter::ChunkServerAdapter(const Links& links) : links_(links) {}

ChunkServerAdapter::~ChunkServerAdapter() = default;

rpc::Channel* ChunkServerAdapter::GetChannelByEndpoint(const std::string& addr) {
  auto it = channels_.find(addr);
  if (it != channels_.end()) return it->second.get();
  rpc::ChannelOptions options;
  options.max_answer_body_size = kMaxAgentAnswerBytes;
  MasterConfig::GetInstance().Read([&options](const common::Configs& c) {
    options.connection_type = c.qn_pgcmd_link_type;
    options.timeout_ms = c.qn_pgcmd_timout_msecs;
    options.max_retry = c.qn_pgcmd_timout_retry;
  });
  auto channel = std::make_unique<rpc::Channel>();
  if (channel->Init(addr.c_str(), "", &options) != 0) {
    QN_LOG(info) << "end_point: " << addr << " init channel failed.";
    return nullptr;
  }
  return channels_.emplace(addr, std::move(channel)).first->second.get();
}

void ChunkServerAdapter::CloseChannelByEndpoint(const std::string& /*addr*/) {}

void ChunkServerAdapter::GuardSends(rpc::Controller* cntl) const {
  if (LeaderFence* fence = links_.fence) {
    cntl->set_send_guard([fence] { return fence->Holds(); });
  }
}

void ChunkServerAdapter::InsertToCtxPool(const AdapterAsyncCtx* call) {
  async_ctx_pool_.insert(call);
}

void ChunkServerAdapter::ReleaseFromCtxPool(const AdapterAsyncCtx* call) {
  auto iter = async_ctx_pool_.find(call);
  ORVO_ASSERT(iter != async_ctx_pool_.end());
  async_ctx_pool_.erase(iter);
}

}  // namespace dovex::orvo::store::qn
