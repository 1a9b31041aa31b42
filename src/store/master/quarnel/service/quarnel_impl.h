#pragma once

#include "chunk_distribution_map.pb.h"
#include "orvoconsole.pb.h"
#include "quarnel.pb.h"
#include "store/master/common/leader_fence.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/env/quarnel_update.h"

namespace dovex::orvo::store::qn {

class DiskManager;

// The master service that storage nodes, their agents and clients call.
// Methods not overridden here answer with the generated "Method X() not
// implemented." failure until the subsystem they hand work to exists. Methods
// whose work runs on the update thread hand it over with HandToUpdateThread
// (call_handoff.h).
//
// While the leader fence does not hold (this master led and its lease's
// deadline has passed), every call is refused before it reaches its method,
// with QN_ERR_QUARNEL_NOT_LEADER "quarnel is not leader": methods answered on
// the RPC thread are fenced as those handed to the update thread are.
class QuarnelServiceImpl : public ::store::QuarnelService {
 public:
  // `update` takes the calls' update-thread work and `fence` says whether
  // this master may still act: the process's, or a test's. `disks` answers
  // the disk requests (null: the process's DiskManager).
  explicit QuarnelServiceImpl(QuarnelUpdate& update = QuarnelUpdate::GetInstance(),
                              LeaderFence& fence = LeaderFence::GetInstance(),
                              DiskManager* disks = nullptr)
      : update_(update), fence_(fence), disks_(disks) {}
  ~QuarnelServiceImpl() override = default;
  QuarnelServiceImpl(const QuarnelServiceImpl&) = delete;
  QuarnelServiceImpl& operator=(const QuarnelServiceImpl&) = delete;

  // The fence's check, then the method.
  void CallMethod(const google::protobuf::MethodDescriptor* method,
                  google::protobuf::RpcController* controller,
                  const google::protobuf::Message* request, google::protobuf::Message* response,
                  google::protobuf::Closure* done) override;

  // Acknowledges an agent's progress report (r = 0); nothing is read.
  void DealQuarnelAgentRequest(google::protobuf::RpcController* controller,
                               const ::store::QuarnelAgentRequest* request,
                               ::store::QuarnelAgentResponse* response,
                               google::protobuf::Closure* done) override;

  // The storage nodes' disk batches, answered by the disk manager on the
  // update thread: registration at once, heartbeats and bootstraps when the
  // last disk of the batch has answered.
  void DealBatchRegister(google::protobuf::RpcController* controller,
                         const ::store::BatchRegisterDiskRequest* request,
                         ::store::BatchRegisterDiskAck* response,
                         google::protobuf::Closure* done) override;
  void DealBatchHeartbeat(google::protobuf::RpcController* controller,
                          const ::store::BatchHeartbeatRequest* request,
                          ::store::BatchHeartbeatAck* response,
                          google::protobuf::Closure* done) override;
  void DealBatchBootstrap(google::protobuf::RpcController* controller,
                          const ::store::BatchBootstrapRequest* request,
                          ::store::BatchBootstrapAck* response,
                          google::protobuf::Closure* done) override;
  // Shortens the heartbeat time-out of the listed disks whose session
  // matches, for a while (r = 0 in every case).
  void DealVDisksCheckDownRequest(google::protobuf::RpcController* controller,
                                  const ::store::VDisksCheckDownRequest* request,
                                  ::store::VDisksCheckDownResponse* response,
                                  google::protobuf::Closure* done) override;

  // The storage nodes' statistics reports (PG and disk counters, SMART logs,
  // connections), merged and answered on the statistics pool
  // (quarnel_impl_statistics.cc); a report the pool refuses fails as a
  // refused update-thread call does (FailRefusedCall).
  void DealInfoCountRequest(google::protobuf::RpcController* controller,
                            const ::store::QuarnelInfoCountRequest* request,
                            ::store::QuarnelInfoCountResponse* response,
                            google::protobuf::Closure* done) override;
  void DealSmartInfoCountRequest(google::protobuf::RpcController* controller,
                                 const ::store::SmartInfoCountRequest* request,
                                 ::store::SmartInfoCountResponse* response,
                                 google::protobuf::Closure* done) override;
  void DealConnectionInfosRequest(google::protobuf::RpcController* controller,
                                  const ::store::ConnectionInfosRequest* request,
                                  ::store::ConnectionInfosResponse* response,
                                  google::protobuf::Closure* done) override;

  // Answers the cluster WWN (r = 0) from the update thread.
  void DealClusterInfoRequest(google::protobuf::RpcController* controller,
                              const ::store::ClusterInfoRequest* request,
                              ::store::ClusterInfoResponse* response,
                              google::protobuf::Closure* done) override;

  // The data path's view of pools and maps, answered on the RPC worker
  // thread from the map and pool managers (quarnel_impl_map.cc). A pool_id
  // of 0 or above 255 names no pool.
  // A pool's whole map unless the caller already holds the served version
  // (12209) or the pool has none (12203).
  void DealChunkDistributionMapRequest(google::protobuf::RpcController* controller,
                                       const ::store::ChunkDistributionMapRequest* request,
                                       ::store::ChunkDistributionMapResponse* response,
                                       google::protobuf::Closure* done) override;
  // Up to chunk_cnt new chunk ids (12211 above qn_max_alloc_chunk_cnt, 12201
  // for no pool, 12208 or 12202 for fewer or none) with the pool's map. A
  // count whose ids would pass the peer's answer share (peer_answer_share.h)
  // fails the call with EREQUEST and takes no id.
  void DealChunkAllocRequest(google::protobuf::RpcController* controller,
                             const ::store::ChunkAllocRequest* request,
                             ::store::ChunkAllocResponse* response,
                             google::protobuf::Closure* done) override;
  // The description of every pool that has a map, ascending id.
  void DealPoolListRequest(google::protobuf::RpcController* controller,
                           const ::store::PoolListRequest* request,
                           ::store::PoolListResponse* response,
                           google::protobuf::Closure* done) override;
  // The capacity of each asked pool's root and of the cluster, in bytes; a
  // pool asked more than once is answered once.
  void DealPoolCapRequest(google::protobuf::RpcController* controller,
                          const ::store::PoolCapacityRequest* request,
                          ::store::PoolCapacityResponse* response,
                          google::protobuf::Closure* done) override;
  // The served map version and pool version of every pool with a map.
  void DealAskRequest(google::protobuf::RpcController* controller,
                      const ::store::AskQuarnelRequest* request,
                      ::store::AskQuarnelResponse* response,
                      google::protobuf::Closure* done) override;

  // A storage node's chunk scrub results (quarnel_impl_scrub.cc): on the
  // update thread, those of PGs the registry holds whose shards all lie on
  // vdisks of that PG are applied to the scrub scheduler's store as one
  // batch; the others are dropped with a rate-limited log line. r = 0.
  void DealScrubResultPushRequest(google::protobuf::RpcController* controller,
                                  const ::store::ScrubResultPushRequest* request,
                                  ::store::ScrubResultPushResponse* response,
                                  google::protobuf::Closure* done) override;

 private:
  DiskManager& disks();

  QuarnelUpdate& update_;
  LeaderFence& fence_;
  DiskManager* disks_;  // not owned; null: the process's
  PeerLineLimit check_down_lines_;    // the receipt line of a vdisk down check
  PeerLineLimit invalid_pool_lines_;  // a map or chunk request naming no pool id
};

// The admin console: one command as a list of words in, one result text out.
// Only peers the console access policy allows are served (a refused peer gets
// the refusal text), and only requests within the console's bounds
// (console_request_size.h; a larger one is answered with its refusal here);
// commands run on the update thread, one at a time.
class QuarnelCommandServiceImpl : public ::console::CommandService {
 public:
  QuarnelCommandServiceImpl() = default;
  ~QuarnelCommandServiceImpl() override = default;
  QuarnelCommandServiceImpl(const QuarnelCommandServiceImpl&) = delete;
  QuarnelCommandServiceImpl& operator=(const QuarnelCommandServiceImpl&) = delete;

  void DealCommand(google::protobuf::RpcController* controller,
                   const ::console::CommandRequest* request, ::console::CommandResponse* response,
                   google::protobuf::Closure* done) override;

 private:
  PeerLineLimit refused_lines_;    // a caller the access policy refuses
  PeerLineLimit oversized_lines_;  // a request past the console's bounds
};

}  // namespace dovex::orvo::store::qn
