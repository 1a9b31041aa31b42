/*
 * Sends a storage node's requests to the master through one channel and one generated stub, both
 * set up in the constructor. The blocking methods hand their stub call to a shared helper, which
 * supplies the controller and turns its state into a bool and an error text. The asynchronous
 * methods instead put controller, request, response and callback into one heap object that deletes
 * itself after the callback. The static builders fill single entries, which a caller adds to a
 * batch before sending it.
 */
#include "storage_node_client.h"

#include <google/protobuf/stubs/callback.h>

#include <utility>

#include "rpc/controller.h"

namespace dovex::orvo::testing {
namespace {

// Runs `call` with a fresh controller, so no error state carries over from an earlier call. The
// controller lives on this stack frame, so `call` must have finished with it on return; the
// callers ensure this by passing a null closure to the stub, which makes the call synchronous.
template <class Call>
bool Wait(Call&& call, std::string* failure) {
  rpc::Controller cntl;
  call(&cntl);
  // On success *failure is left as it was, so a string reused across calls can still hold an older
  // error; the returned bool is what tells them apart.
  if (cntl.Failed() && failure != nullptr) *failure = cntl.ErrorText();
  return !cntl.Failed();
}

// One asynchronous call: owns what the RPC layer needs until done.
template <class Request, class Response>
struct AsyncCall : google::protobuf::Closure {
  using Done = std::function<void(const Response& response, const std::string& failure)>;
  // The RPC layer calls this when the call ends, whether it succeeded or failed. `done` gets a
  // reference into this object, so a callback that needs the response later must copy it.
  void Run() override {
    done(response, cntl.Failed() ? cntl.ErrorText() : std::string());
    // Last, because it frees the response that `done` has just read; the object must therefore
    // come from new and be run once.
    delete this;
  }
  rpc::Controller cntl;
  Request request;
  Response response;
  Done done;
};

}  // namespace

StorageNodeClient::StorageNodeClient(const std::string& address, int timeout_ms,
                                     rpc::ConnectionType connection_type) {
  rpc::ChannelOptions options;
  // One limit serves both the whole call and the connecting: with the default of 5000, each is set
  // to 5000 ms.
  options.timeout_ms = timeout_ms;
  options.connect_timeout_ms = timeout_ms;
  options.connection_type = connection_type;
  channel_.Init(address.c_str(), &options);
  // The stub only points at channel_, which is declared before it and so is destroyed after it.
  stub_ = std::make_unique<::store::QuarnelService_Stub>(&channel_);
}

bool StorageNodeClient::Register(const ::store::BatchRegisterDiskRequest& request,
                                 ::store::BatchRegisterDiskAck* ack, std::string* failure) {
  return Wait([&](rpc::Controller* cntl) { stub_->DealBatchRegister(cntl, &request, ack, nullptr); },
              failure);
}

bool StorageNodeClient::Bootstrap(const ::store::BatchBootstrapRequest& request,
                                  ::store::BatchBootstrapAck* ack, std::string* failure) {
  return Wait(
      [&](rpc::Controller* cntl) { stub_->DealBatchBootstrap(cntl, &request, ack, nullptr); },
      failure);
}

bool StorageNodeClient::Heartbeat(const ::store::BatchHeartbeatRequest& request,
                                  ::store::BatchHeartbeatAck* ack, std::string* failure) {
  return Wait(
      [&](rpc::Controller* cntl) { stub_->DealBatchHeartbeat(cntl, &request, ack, nullptr); },
      failure);
}

bool StorageNodeClient::CheckDown(const ::store::VDisksCheckDownRequest& request,
                                  ::store::VDisksCheckDownResponse* response,
                                  std::string* failure) {
  return Wait(
      [&](rpc::Controller* cntl) {
        stub_->DealVDisksCheckDownRequest(cntl, &request, response, nullptr);
      },
      failure);
}

void StorageNodeClient::HeartbeatAsync(::store::BatchHeartbeatRequest request,
                                       HeartbeatDone done) {
  // Owned by no one here: Run deletes it. The client keeps no record of calls under way, so a
  // caller that must know they have ended has to count its callbacks.
  auto* call = new AsyncCall<::store::BatchHeartbeatRequest, ::store::BatchHeartbeatAck>;
  call->request = std::move(request);
  call->done = std::move(done);
  // The call may finish on another thread before this returns, so `call` must not be touched after
  // this line.
  stub_->DealBatchHeartbeat(&call->cntl, &call->request, &call->response, call);
}

bool StorageNodeClient::InfoCount(const ::store::QuarnelInfoCountRequest& request,
                                  ::store::QuarnelInfoCountResponse* response,
                                  std::string* failure) {
  return Wait(
      [&](rpc::Controller* cntl) { stub_->DealInfoCountRequest(cntl, &request, response, nullptr); },
      failure);
}

bool StorageNodeClient::SmartInfoCount(const ::store::SmartInfoCountRequest& request,
                                       ::store::SmartInfoCountResponse* response,
                                       std::string* failure) {
  return Wait(
      [&](rpc::Controller* cntl) {
        stub_->DealSmartInfoCountRequest(cntl, &request, response, nullptr);
      },
      failure);
}

bool StorageNodeClient::ScrubResultPush(const ::store::ScrubResultPushRequest& request,
                                        ::store::ScrubResultPushResponse* response,
                                        std::string* failure) {
  return Wait(
      [&](rpc::Controller* cntl) {
        stub_->DealScrubResultPushRequest(cntl, &request, response, nullptr);
      },
      failure);
}

bool StorageNodeClient::ConnectionInfos(const ::store::ConnectionInfosRequest& request,
                                        ::store::ConnectionInfosResponse* response,
                                        std::string* failure) {
  return Wait(
      [&](rpc::Controller* cntl) {
        stub_->DealConnectionInfosRequest(cntl, &request, response, nullptr);
      },
      failure);
}

void StorageNodeClient::InfoCountAsync(const ::store::QuarnelInfoCountRequest& request,
                                       InfoCountDone done) {
  auto* call = new AsyncCall<::store::QuarnelInfoCountRequest, ::store::QuarnelInfoCountResponse>;
  // Copied, since the caller's request may be gone before the call has ended.
  call->request = request;
  call->done = std::move(done);
  stub_->DealInfoCountRequest(&call->cntl, &call->request, &call->response, call);
}

::store::RegisterDiskRequest StorageNodeClient::Registration(const std::string& uuid,
                                                             uint64_t disk_id,
                                                             const std::string& wwn,
                                                             const std::string& host) {
  ::store::RegisterDiskRequest request;
  request.set_disk_uuid(uuid);
  // Both addresses are the same for every disk; a test that needs distinct ones sets them on the
  // returned message.
  request.set_disk_addr("127.0.0.2:7000");
  request.set_qna_addr("127.0.0.3:9000");
  request.set_disk_id(disk_id);
  request.set_qn_wwn(wwn);
  request.set_host_name(host);
  request.set_disk_type(::store::TYPE_HDD);
  return request;
}

::store::BootstrapRequest StorageNodeClient::Boot(uint64_t disk_id, uint64_t stamp) {
  ::store::BootstrapRequest request;
  request.set_disk_id(disk_id);
  request.set_bootstrap_stamp(stamp);
  return request;
}

::store::HeartbeatRequest StorageNodeClient::Beat(uint32_t disk_id, uint64_t session,
                                                  uint64_t send_timestamp) {
  ::store::HeartbeatRequest request;
  // The id sits in the nested disk_info here and is 32 bits wide, unlike the 64-bit ids of
  // Registration and Boot: 4294967297 passed to Beat would arrive as 1.
  request.mutable_disk_info()->set_disk_id(disk_id);
  request.set_session_id(session);
  request.set_send_timestamp(send_timestamp);
  return request;
}

}  // namespace dovex::orvo::testing
