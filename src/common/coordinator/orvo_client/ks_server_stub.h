// The key-value client's handle on one index server: its two channels and the
// server's shard sub-queue map.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include <google/protobuf/map.h>

#include "common/coordinator/orvo_client/kc_options.h"
#include "common/error.h"
#include "rpc/channel.h"

namespace indexserverpb {
class ShardDiscoveryService_Stub;
}

namespace dovex::orvo::common::coordinator::orvoclient {

// The connection group of the watch streams' channels to index servers.
extern const char* const kStreamConnectionGroup;

// Made and refreshed only by the view refresh (one thread at a time); request
// threads read only the channels, which never change after Init and outlive
// the stub in the hands of whoever copied them.
class KsServerStub {
 public:
  enum DataChannelType : int32_t { kRdma = 1, kBrpc = 3 };
  // More entries than this make a sub-queue map invalid.
  static constexpr size_t kMaxMapEntries = 65536;

  explicit KsServerStub(std::string server_addr, int32_t data_channel_type = kBrpc);
  ~KsServerStub();
  KsServerStub(const KsServerStub&) = delete;
  KsServerStub& operator=(const KsServerStub&) = delete;

  // Makes both channels with the options' time-outs and fetches the first
  // sub-queue map. -11805 for an RDMA data channel, which is not supported.
  common::Error Init(const kc::Options& options);
  // Asks the server for its map (one synchronous call) and adopts it when its
  // version is newer than the one held. Success also when nothing changed.
  common::Error UpdateShardSubQueueMap();
  // Replaces the map and its version; a map of more than kMaxMapEntries
  // entries leaves the map empty and the version as it was.
  void UpdateSlotSubqueue(const google::protobuf::Map<int32_t, uint32_t>& new_map, int32_t version);
  // ", [seq: 1, slot_sn: 5, sub_queue: 2] " per entry, for log lines.
  std::string export_slot_subqueue_map() const;

  const std::string& server_addr() const { return server_addr_; }
  // For unary calls.
  const std::shared_ptr<rpc::Channel>& rpc_channel() const { return rpc_channel_; }
  // For watch streams, in the connection group kStreamConnectionGroup.
  const std::shared_ptr<rpc::Channel>& stream_rpc_channel() const { return stream_rpc_channel_; }
  const std::unordered_map<int64_t, int32_t>& slot_subqueue_map() const { return slot_subqueue_map_; }
  int64_t shard_subqueue_map_version() const { return shard_subqueue_map_version_; }

 private:
  std::unique_ptr<indexserverpb::ShardDiscoveryService_Stub> shard_discovery_stub_;
  std::string server_addr_;
  std::shared_ptr<rpc::Channel> rpc_channel_;
  std::shared_ptr<rpc::Channel> stream_rpc_channel_;
  std::unordered_map<int64_t, int32_t> slot_subqueue_map_;
  int64_t shard_subqueue_map_version_ = -1;
  int32_t data_channel_type_;
};

}  // namespace dovex::orvo::common::coordinator::orvoclient
