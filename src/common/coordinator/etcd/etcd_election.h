// The etcd backend of leader elections: one object per election name and
// lease, over etcd's v3election service. Every call completes on the object's
// completion thread, which hands each completion to the object's executor
// (2 to 4 threads); results, continuations and observation receivers run
// there.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/async_stream.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <libcuckoo/cuckoohash_map.hh>

#include "common/coordinator/election.h"
#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_members.h"
#include "common/coordinator/etcd/unary_call.h"
#include "v3electionpb/v3election.grpc.pb.h"

namespace dovex::orvo::common {
class Executor;
}

namespace dovex::orvo::common::coordinator::etcd {

using LeaderReceiver = std::function<void(LeaderResult)>;

// The key etcd gives a campaign in `election` on `lease`: "<election>/<lease
// in hex>".
std::string CampaignKey(const std::string& election, int64_t lease);

namespace election {
// The answer of a call that meets the object's destruction.
template <typename Result>
Result ShuttingDown() {
  return FailedWith<Result>(Error(-1, "election is shutting down"));
}
}  // namespace election

// The observation of one election name by one election object: one Observe
// stream and the receivers it feeds. A failed stream is replaced by a new
// observation that takes the receivers over.
class ElectionObserve {
 public:
  // attempt: how many openings failed in a row before this one.
  ElectionObserve(std::string name, int attempt) : name_(std::move(name)), attempt_(attempt) {}
  ElectionObserve(const ElectionObserve&) = delete;
  ElectionObserve& operator=(const ElectionObserve&) = delete;

  void AddReceiver(const std::vector<LeaderReceiver>& receivers);
  // Every receiver, delivered-to first, then the pending ones.
  void GetReceivers(std::vector<LeaderReceiver>* out);
  // Calls every receiver in registration order with its own copy of result,
  // without holding the observation's lock.
  void CallReceiver(const LeaderResult& result);

  const std::string& name() const { return name_; }
  int attempt() const { return attempt_; }

  grpc::ClientContext context;  // the stream's: token, no deadline
  size_t member = 0;            // the member it goes to (EtcdMembers)
  std::unique_ptr<v3electionpb::Election::Stub> stub;  // over that member
  std::unique_ptr<grpc::ClientAsyncReader<v3electionpb::LeaderResponse>> reader;
  v3electionpb::LeaderResponse response;  // filled by the outstanding read
  std::atomic<bool> opened{false};

 private:
  const std::string name_;
  const int attempt_;
  std::mutex mutex_;
  std::vector<LeaderReceiver> receivers_read_;
  std::vector<LeaderReceiver> receivers_pending_;
};

class EtcdElection : public Election {
 public:
  // Campaigns in election_name with keys on lease_id; calls and streams go to
  // etcd's election service on the members.
  EtcdElection(std::shared_ptr<EtcdMembers> members, std::shared_ptr<AuthToken> token,
               std::string election_name, int64_t lease_id);
  EtcdElection(const EtcdElection&) = delete;
  EtcdElection& operator=(const EtcdElection&) = delete;
  // Cancels every call and stream, waits until the completion queue and the
  // executor are drained. Campaigns still running complete with -1 "election
  // is shutting down"; observations end without telling their receivers. No
  // other thread may call the object meanwhile.
  ~EtcdElection() override;

  // Completes once this object leads (code 0 and the leader key), its key
  // read back from the store on its lease. Failed attempts (the 3-second
  // deadline while another leads, a lost connection) are sent again 500 ms
  // later; an invalid token is dropped first.
  //
  // While it waits the campaign stays queued: its key ("<election>/<lease in
  // hex>") is read every second, and an attempt whose key is not in the
  // store on its lease is ended and sent again at once. (etcd deletes the
  // key of an attempt that ends by its deadline, and a deletion that reaches
  // etcd late takes the key of the attempt after it; the key also goes with
  // its lease.) A win whose key the store no longer holds campaigns again
  // too, after the pause.
  //
  // Ends with an error only when no token can be had, when etcd does not
  // know the lease ("etcdserver: requested lease not found": take a new
  // lease), or at destruction.
  future::Future<CampaignResult> Campaign(const std::string& value) override;
  // The first answer not worth a retry (connection and token failures are
  // sent again after a short growing pause).
  future::Future<ProclaimResult> Proclaim(const LeaderKey& leader, const std::string& value) override;
  future::Future<ResignResult> Resign(const LeaderKey& leader) override;
  // The leader's record; etcd answers an election without a leader with an
  // error ("election: no leader").
  future::Future<LeaderResult> Leader(const std::string& name) override;
  // Adds callback to the observation of name (one stream per name, shared by
  // every observer). Blocks while a new stream starts. Code 0 when the stream
  // runs (or was there already); the failure of the first opening otherwise,
  // while the observation goes on trying with its receivers; -1 "Observe
  // already stop." during destruction. Receivers get every leader record the
  // stream delivers, and a result with an error whenever a re-opening of a
  // broken stream fails; they run on the executor, one after the other. A
  // stream whose member stops serving (etcd_members.h) opens again on the
  // next member.
  Error Observe(const std::string& name, LeaderReceiver callback) override;
  Error Observe(const std::string& name, const std::vector<LeaderReceiver>& receivers);

 private:
  struct CampaignState;

  // Starts f under the gate: false, with nothing started, once the object is
  // being destroyed.
  template <typename F>
  bool Issue(F&& start);
  // The completion loop; it hands every callback to the executor.
  void AsyncCompletionRPC();

  // A unary call of this object: started under the gate, closing with stop_.
  UnaryCall ElectionCall(const char* method, std::shared_ptr<const google::protobuf::Message> request,
                         std::shared_ptr<google::protobuf::Message> response,
                         std::chrono::system_clock::duration timeout);
  // Proclaim, Resign and Leader: the first answer not worth a retry. answered
  // sees (and logs) every answer before it is judged.
  template <typename Result, typename Response>
  future::Future<Result> SendUnary(const char* method, std::shared_ptr<const google::protobuf::Message> request,
                                   std::function<void(const UnaryAttempt&)> before_send,
                                   std::function<void(const Result&, const UnaryAttempt&)> answered);
  // Sends the campaign's calls, a first one or, after a win that did not
  // hold, a new one.
  void SendCampaign(const std::shared_ptr<CampaignState>& state);
  // One answer of a campaign's call: won, ended, or the pause before the
  // next; key_gone: the attempt was cut because its key was not in the store.
  NextAttempt OnCampaignDone(const std::shared_ptr<CampaignState>& state, const grpc::Status& status,
                             const v3electionpb::CampaignResponse& response, bool key_gone, bool may_retry);
  void FinishCampaign(const std::shared_ptr<CampaignState>& state, CampaignResult result);
  // What a read of this object's campaign key found.
  struct KeyRead {
    bool answered = false;  // the read got the store's answer
    bool held = false;      // the key is there, on this object's lease
    int64_t create_revision = 0;
  };
  // This object's campaign key (etcd::CampaignKey).
  std::string CampaignKey() const { return etcd::CampaignKey(election_name_, lease_id_); }
  // Reads the campaign key; `done` runs once, on the executor.
  void ReadCampaignKey(std::function<void(const KeyRead&)> done);
  // Reads the key of `attempt` a second after it left, and then every
  // second while it waits; an attempt whose key is gone is cut.
  void WatchCampaignKey(const std::shared_ptr<CampaignState>& state, const UnaryAttempt& attempt);
  // A won attempt leads only with its key in the store at the revision it
  // won with; otherwise the campaign goes on.
  void VerifyWin(const std::shared_ptr<CampaignState>& state, CampaignResult won);

  // Opens obs's stream; started (may be null) learns how the start went.
  void OpenObservation(const std::shared_ptr<ElectionObserve>& obs,
                       const std::shared_ptr<future::Promise<LeaderResult>>& started);
  void ObservationFailed(const std::shared_ptr<ElectionObserve>& obs, const Error& error,
                         const std::shared_ptr<future::Promise<LeaderResult>>& started);
  void ReadObservation(const std::shared_ptr<ElectionObserve>& obs);
  // Watches the member of obs's open stream while obs is the observation of
  // its name: a member that stops serving loses the calls, and the stream is
  // cancelled, to open again on the next member (ObserveRetry).
  void WatchObservedMember(const std::shared_ptr<ElectionObserve>& obs);
  void OnObservationRead(const std::shared_ptr<ElectionObserve>& obs);
  // Replaces obs by a new observation of its name after a pause that grows
  // with the failed openings in a row.
  void ObserveRetry(const std::shared_ptr<ElectionObserve>& obs);
  void Reopen(const std::shared_ptr<ElectionObserve>& old, int attempt);

  std::shared_ptr<AuthToken> auth_token_;
  const std::string election_name_;
  const int64_t lease_id_;
  std::shared_ptr<AsyncCallWindow> call_window_;
  std::atomic<bool> stop_{false};
  std::shared_mutex gate_;  // held shared while a call is started
  bool open_ = true;        // calls may be started
  libcuckoo::cuckoohash_map<std::string, std::shared_ptr<ElectionObserve>> observes_;
  std::unique_ptr<common::Executor> executor_;
  // The campaigns in progress, by the call id of their first call.
  libcuckoo::cuckoohash_map<uint64_t, std::shared_ptr<CampaignState>> trigger_funcs_;
  std::thread completion_thread_;
};

template <typename F>
inline bool EtcdElection::Issue(F&& start) {
  std::shared_lock<std::shared_mutex> gate(gate_);
  if (!open_) return false;
  start();
  return true;
}

}  // namespace dovex::orvo::common::coordinator::etcd
