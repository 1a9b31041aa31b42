// The context of one heartbeat or bootstrap batch, answered disk by disk by
// the disks' state machines, possibly across several update-thread tasks (a
// bootstrap waits for the view write that records it). It counts the answers;
// the last one appends the pools' map versions and completes the call.
//
// Made on the heap by the batch handler; deletes itself in its last
// ResponseAck. Update thread only.
#pragma once

#include <cstdint>
#include <string>

namespace google::protobuf {
class Closure;
}  // namespace google::protobuf

namespace store {
class BatchBootstrapAck;
class BatchBootstrapRequest;
class BatchHeartbeatAck;
class BatchHeartbeatRequest;
}  // namespace store

namespace dovex::orvo::store::qn {

class CDMapVersionSource;

template <class Request, class Ack>
class BatchEventContext {
 public:
  // `request`, `ack` and `done` belong to the RPC layer and stay valid until
  // done has run; `maps` (may be null: no pools) outlives the context.
  // `peer` is the caller's address, for the log lines of refused requests.
  BatchEventContext(const Request* request, Ack* ack, google::protobuf::Closure* done,
                    std::string peer, CDMapVersionSource* maps)
      : request_(request), ack_(ack), done_(done), peer_(std::move(peer)), maps_(maps) {}
  virtual ~BatchEventContext() = default;
  BatchEventContext(const BatchEventContext&) = delete;
  BatchEventContext& operator=(const BatchEventContext&) = delete;

  const Request& request() const { return *request_; }
  // Entry i answers request i.
  Ack& ack() { return *ack_; }
  const std::string& peer() const { return peer_; }

  // One request of the batch is answered (its entry filled): exactly once per
  // request. The last one appends one cdmap_info per pool that has a map,
  // runs done and deletes the context, so the caller must not touch it
  // afterwards.
  void ResponseAck();

 private:
  const Request* request_;
  Ack* ack_;
  google::protobuf::Closure* done_;
  const std::string peer_;
  CDMapVersionSource* maps_;
  int count_ = 0;  // answers given so far
};

class HeartbeatEventContext final
    : public BatchEventContext<::store::BatchHeartbeatRequest, ::store::BatchHeartbeatAck> {
 public:
  using BatchEventContext::BatchEventContext;
};

class BootstrapEventContext final
    : public BatchEventContext<::store::BatchBootstrapRequest, ::store::BatchBootstrapAck> {
 public:
  using BatchEventContext::BatchEventContext;
};

}  // namespace dovex::orvo::store::qn
