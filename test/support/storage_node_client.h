// A storage node as the master sees it: the disk requests of the master
// service (registration, bootstrap and heartbeat batches, the vdisk down
// check) and its statistics reports (counters, SMART logs, connections),
// built from the schema and sent over the RPC layer. For the tests and the
// benchmarks of disk management and statistics.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quarnel.pb.h"
#include "rpc/channel.h"

namespace dovex::orvo::testing {

class StorageNodeClient {
 public:
  // A client of the master at `address` (ip:port); calls give up after
  // `timeout_ms`. Connections as `connection_type` names them.
  explicit StorageNodeClient(const std::string& address, int timeout_ms = 5000,
                             rpc::ConnectionType connection_type = rpc::CONNECTION_TYPE_SINGLE);
  StorageNodeClient(const StorageNodeClient&) = delete;
  StorageNodeClient& operator=(const StorageNodeClient&) = delete;

  // Each sends one batch and waits for its answer: true with *ack filled, or
  // false with the call's error in *failure (when not null).
  bool Register(const ::store::BatchRegisterDiskRequest& request,
                ::store::BatchRegisterDiskAck* ack, std::string* failure = nullptr);
  bool Bootstrap(const ::store::BatchBootstrapRequest& request, ::store::BatchBootstrapAck* ack,
                 std::string* failure = nullptr);
  bool Heartbeat(const ::store::BatchHeartbeatRequest& request, ::store::BatchHeartbeatAck* ack,
                 std::string* failure = nullptr);
  bool CheckDown(const ::store::VDisksCheckDownRequest& request,
                 ::store::VDisksCheckDownResponse* response, std::string* failure = nullptr);

  // Sends a heartbeat batch without waiting: `done` runs once, on a thread of
  // the RPC layer, with the answer ("" as failure on success).
  using HeartbeatDone =
      std::function<void(const ::store::BatchHeartbeatAck& ack, const std::string& failure)>;
  void HeartbeatAsync(::store::BatchHeartbeatRequest request, HeartbeatDone done);

  // The statistics reports, each waited for like the batches above.
  bool InfoCount(const ::store::QuarnelInfoCountRequest& request,
                 ::store::QuarnelInfoCountResponse* response, std::string* failure = nullptr);
  bool SmartInfoCount(const ::store::SmartInfoCountRequest& request,
                      ::store::SmartInfoCountResponse* response, std::string* failure = nullptr);
  bool ConnectionInfos(const ::store::ConnectionInfosRequest& request,
                       ::store::ConnectionInfosResponse* response,
                       std::string* failure = nullptr);
  // A push of the chunk scrub results of one PG, waited for the same way.
  bool ScrubResultPush(const ::store::ScrubResultPushRequest& request,
                       ::store::ScrubResultPushResponse* response, std::string* failure = nullptr);

  // Sends a counter report without waiting, as HeartbeatAsync does.
  using InfoCountDone = std::function<void(const ::store::QuarnelInfoCountResponse& response,
                                           const std::string& failure)>;
  void InfoCountAsync(const ::store::QuarnelInfoCountRequest& request, InfoCountDone done);

  // Request pieces, as a storage node fills them.
  static ::store::RegisterDiskRequest Registration(const std::string& uuid, uint64_t disk_id,
                                                   const std::string& wwn,
                                                   const std::string& host = "h1");
  static ::store::BootstrapRequest Boot(uint64_t disk_id, uint64_t stamp);
  static ::store::HeartbeatRequest Beat(uint32_t disk_id, uint64_t session,
                                        uint64_t send_timestamp);

 private:
  rpc::Channel channel_;
  std::unique_ptr<::store::QuarnelService_Stub> stub_;
};

}  // namespace dovex::orvo::testing
