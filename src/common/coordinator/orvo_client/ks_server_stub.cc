/*
 * Sets up two channels to one index server, one for unary calls and one for watch streams, and
 * keeps a local map from slot to sub-queue as the server reports it. Init must come first, since
 * it creates the stub that UpdateShardSubQueueMap calls through, and it makes the first fetch
 * itself. Each fetch sends the version held and replaces the map only when the answer carries a
 * higher one. The map and its version are used without a lock here, so fetches must not overlap.
 */
#include "common/coordinator/orvo_client/ks_server_stub.h"

#include <sstream>

#include "common/error_code.h"
#include "indexserverrpc.pb.h"
#include "orvo_log.h"
#include "rpc/controller.h"

namespace dovex::orvo::common::coordinator::orvoclient {

const char* const kStreamConnectionGroup = "stream_channel";

KsServerStub::KsServerStub(std::string server_addr, int32_t data_channel_type)
    : server_addr_(std::move(server_addr)), data_channel_type_(data_channel_type) {}

KsServerStub::~KsServerStub() = default;

// Returns at the first step that fails, so the discovery stub exists only once both channels are
// up and the data channel type has been accepted.
common::Error KsServerStub::Init(const kc::Options& options) {
  rpc::ChannelOptions channel_options;
  channel_options.connect_timeout_ms = options.channel_option.connect_timeout_ms;
  channel_options.timeout_ms = options.channel_option.timeout_ms;
  rpc_channel_ = std::make_shared<rpc::Channel>();
  int rc = rpc_channel_->Init(server_addr_.c_str(), &channel_options);
  if (rc != 0) {
    ORVO_LOG(indexclient_logger, error) << "Failed to init brpc channel";
    return common::Error(rc);
  }
  // Watch streams get connections of their own, so that a busy stream never
  // delays the unary calls queued behind it on one socket.
  rpc::ChannelOptions stream_options = channel_options;
  stream_options.connection_group = kStreamConnectionGroup;
  stream_rpc_channel_ = std::make_shared<rpc::Channel>();
  rc = stream_rpc_channel_->Init(server_addr_.c_str(), &stream_options);
  if (rc != 0) {
    ORVO_LOG(indexclient_logger, error) << "Failed to init brpc stream channel";
    return common::Error(rc);
  }
  // Both channels are already set up when this type is refused. A type that is neither kRdma nor
  // kBrpc passes without a log line.
  if (data_channel_type_ == kRdma) {
    ORVO_LOG(indexclient_logger, error) << " Data channel type is rdma, not support now";
    return common::Error(error::NET_ERR_NO_SUPPORT_NETWORK_TYPE);
  }
  if (data_channel_type_ == kBrpc) ORVO_LOG(indexclient_logger, info) << " Data channel type is brpc";
  // The stub holds a bare pointer, so rpc_channel_ has to live at least as long as the stub is
  // used.
  shard_discovery_stub_ = std::make_unique<indexserverpb::ShardDiscoveryService_Stub>(rpc_channel_.get());
  common::Error err = UpdateShardSubQueueMap();
  if (err.Code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "Error update shard subqueue map, Message" << err.Message();
  }
  return err;
}

common::Error KsServerStub::UpdateShardSubQueueMap() {
  indexserverpb::ShardSubQueueRequest request;
  request.set_view_version(shard_subqueue_map_version_);
  indexserverpb::ShardSubQueueResponse response;
  rpc::Controller cntl;
  shard_discovery_stub_->GetShardSubqueueMap(&cntl, &request, &response, nullptr);
  // A failed call and an error in the answer's header both leave the map and its version as they
  // were, so the next fetch sends the same version again.
  if (cntl.Failed()) {
    ORVO_LOG(indexclient_logger, error) << "can't get shard subqueue. err: " << cntl.ErrorCode()
                                        << ", curr shard_subqueue_map_version: " << shard_subqueue_map_version_;
    ORVO_LOG(indexclient_logger, error) << "can't get response from " << cntl.remote_side() << " to "
                                        << cntl.local_side() << " latency=" << cntl.latency_us() << "us";
    return common::Error(cntl.ErrorCode(), cntl.ErrorText().c_str());
  }
  ORVO_LOG(indexclient_logger, info) << "Received response from " << cntl.remote_side() << " to "
                                     << cntl.local_side() << " latency=" << cntl.latency_us() << "us";
  const auto& header = response.header();
  if (header.err().code() != 0) {
    ORVO_LOG(indexclient_logger, error) << "can't get slot sub queue. err: " << header.err().code()
                                        << ", curr shard_subqueue_map_version : " << shard_subqueue_map_version_;
    return common::Error(header.err().code(), header.err().msg().c_str());
  }
  // Logged before the update, so the map shown is the one held until now.
  ORVO_LOG(indexclient_logger, info) << "get new slot_subqueue_map from indexserver. curr vesion:"
                                     << shard_subqueue_map_version_ << ", new vesion: " << header.view_version()
                                     << ", curr map: " << export_slot_subqueue_map();
  // With version 4 held, answers carrying 3 or 4 are dropped and 5 is applied.
  if (shard_subqueue_map_version_ < header.view_version()) {
    UpdateSlotSubqueue(response.shard_subqueue(), static_cast<int32_t>(header.view_version()));
  }
  return {};
}

// Replaces the map instead of merging into it: a slot that new_map lacks has no entry afterwards.
void KsServerStub::UpdateSlotSubqueue(const google::protobuf::Map<int32_t, uint32_t>& new_map, int32_t version) {
  slot_subqueue_map_.clear();
  if (new_map.size() > kMaxMapEntries) {
    ORVO_LOG(indexclient_logger, error) << "Invalid new_map, size=" << new_map.size();
    return;
  }
  for (const auto& entry : new_map) slot_subqueue_map_[entry.first] = static_cast<int32_t>(entry.second);
  shard_subqueue_map_version_ = version;
  ORVO_LOG(indexclient_logger, info) << "update new map, curr version:" << shard_subqueue_map_version_
                                     << ", map: " << export_slot_subqueue_map();
}

// Every entry starts with a comma, the first included: a map with slot 3 on sub-queue 7 gives ",
// [seq: 1, slot_sn: 3, sub_queue: 7] ". The seq number only counts entries in iteration order, and
// an empty map gives an empty text.
std::string KsServerStub::export_slot_subqueue_map() const {
  if (slot_subqueue_map_.size() > kMaxMapEntries) {
    ORVO_LOG(indexclient_logger, error) << "Invalid curr_map, size=" << slot_subqueue_map_.size();
    return "";
  }
  std::ostringstream out;
  int n = 1;
  for (const auto& entry : slot_subqueue_map_) {
    out << ", [seq: " << n++ << ", slot_sn: " << entry.first << ", sub_queue: " << entry.second << "] ";
  }
  return out.str();
}

}  // namespace dovex::orvo::common::coordinator::orvoclient
