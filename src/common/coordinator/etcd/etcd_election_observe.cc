// The election object's reads: the leader query and the observation streams.
#include "common/coordinator/etcd/etcd_election.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "orvo_log.h"

namespace dovex::orvo::common::coordinator::etcd {

// ---- ElectionObserve

void ElectionObserve::AddReceiver(const std::vector<LeaderReceiver>& receivers) {
  COORD_LOG(info) << "receivers size:" << receivers.size() << ",this:" << this;
  std::lock_guard<std::mutex> lock(mutex_);
  // New receivers only wait here. The next CallReceiver or GetReceivers moves them behind those in
  // receivers_read_, so the order of registration holds across both lists.
  receivers_pending_.insert(receivers_pending_.end(), receivers.begin(), receivers.end());
}

void ElectionObserve::GetReceivers(std::vector<LeaderReceiver>* out) {
  ORVO_ASSERT(out != nullptr && "receivers");
  std::lock_guard<std::mutex> lock(mutex_);
  receivers_read_.insert(receivers_read_.end(), receivers_pending_.begin(), receivers_pending_.end());
  receivers_pending_.clear();
  out->insert(out->end(), receivers_read_.begin(), receivers_read_.end());
  COORD_LOG(info) << "receivers size:" << out->size() << ",this:" << this;
}

void ElectionObserve::CallReceiver(const LeaderResult& result) {
  std::vector<LeaderReceiver> receivers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    receivers_read_.insert(receivers_read_.end(), receivers_pending_.begin(), receivers_pending_.end());
    receivers_pending_.clear();
    // The copy lets the receivers run unlocked: one that calls Observe for the same name comes
    // back to AddReceiver, which would deadlock on mutex_ if it were still held here.
    receivers = receivers_read_;
  }
  ORVO_ASSERT(!receivers.empty());
  for (const auto& receiver : receivers) receiver(result);
}

// ---- Leader

future::Future<LeaderResult> EtcdElection::Leader(const std::string& name) {
  auto request = std::make_shared<v3electionpb::LeaderRequest>();
  request->set_name(name);
  return SendUnary<LeaderResult, v3electionpb::LeaderResponse>(
      "/v3electionpb.Election/Leader", request,
      [name](const UnaryAttempt& attempt) { COORD_LOG(info) << "call_id=" << attempt.call_id << " name=" << name; },
      [](const LeaderResult& leader, const UnaryAttempt&) {
        if (util::IsWorthRetry(leader.error)) COORD_LOG(warning) << "Leader retry.";
      });
}

// ---- Observe

Error EtcdElection::Observe(const std::string& name, LeaderReceiver callback) {
  return Observe(name, std::vector<LeaderReceiver>{std::move(callback)});
}

Error EtcdElection::Observe(const std::string& name, const std::vector<LeaderReceiver>& receivers) {
  if (stop_) {
    COORD_LOG(info) << "is_stop=" << stop_.load() << " this=" << this;
    return Error(-1, "Observe already stop.");
  }
  auto fresh = std::make_shared<ElectionObserve>(name, 0);
  fresh->AddReceiver(receivers);
  // Inserting and joining are one step under the entry's lock, so two callers with the same new
  // name open one stream: the first puts fresh in, the second adds its receivers to it and drops
  // its own.
  const bool inserted = observes_.uprase_fn(
      name,
      [&](std::shared_ptr<ElectionObserve>& existing) {
        // The stream there, open or being replaced, serves these too.
        existing->AddReceiver(receivers);
        // True would make uprase_fn erase the entry.
        return false;
      },
      fresh);
  if (!inserted) return Error();

  auto started = std::make_shared<future::Promise<LeaderResult>>();
  auto start = started->GetFuture();
  OpenObservation(fresh, started);
  LeaderResult result;
  try {
    // Waits until OpenObservation or one of its callbacks settles started. Those callbacks run on
    // the executor, so a receiver that observes a new name occupies one of its threads meanwhile.
    result = start.Get();
  } catch (const std::exception& e) {
    result.error = Error(-1, e.what());
  }
  // After a failed opening the entry stays in observes_ and retries with these receivers. Calling
  // Observe again on this error would register the callback a second time, and it would then run
  // twice per record.
  if (result.error.HasError()) {
    COORD_LOG(error) << "AsyncObserve failed: name=" << name << " this=" << this << " err=" << result.error;
    return result.error;
  }
  COORD_LOG(info) << "AsyncObserve success: name=" << name << " this=" << this;
  return Error();
}

void EtcdElection::OpenObservation(const std::shared_ptr<ElectionObserve>& obs,
                                   const std::shared_ptr<future::Promise<LeaderResult>>& started) {
  uint64_t call_id = 0;
  auto call = call_window_->CreateCall(&call_id);
  Error err = AddToken(*auth_token_, &obs->context, AuthToken::Clock::now() + kWholeCallTimeout);
  if (err.HasError()) {
    // Nothing was started under this id, so no completion will come to release it.
    call_window_->EraseCall(call_id);
    ObservationFailed(obs, err, started);
    return;
  }
  const std::string& name = obs->name();
  COORD_LOG(info) << "name=" << name << " call_id=" << call_id << " this=" << this;
  // Both callbacks are set before StartCall, since the completion can reach another thread before
  // Issue returns.
  call->callback = [this, obs, started, call_id] {
    COORD_LOG(warning) << "AsyncObserve create stream success,call_id:" << call_id;
    // ObserveRetry reads this flag: once set, the next opening counts as attempt 0 again.
    obs->opened = true;
    if (started) started->SetResult(LeaderResult());
    ReadObservation(obs);
    WatchObservedMember(obs);
  };
  call->fail_callback = [this, obs, started, call_id] {
    COORD_LOG(warning) << "AsyncObserve create stream failed: call_id=" << call_id << " name=" << obs->name();
    ObservationFailed(obs, util::FromGRPC(grpc::Status(grpc::StatusCode::UNKNOWN, "grpc cq not ok.")), started);
  };
  v3electionpb::LeaderRequest req;
  req.set_name(name);
  COORD_LOG(info) << "AsyncObserve create stream: call_id=" << call_id << " name=" << name
                  << " stop=" << stop_.load() << " this=" << this << " send";
  const bool sent = Issue([&] {
    const EtcdMembers::Member member = call_window_->members()->Current();
    obs->member = member.index;
    obs->stub = v3electionpb::Election::NewStub(member.channel);
    obs->reader = obs->stub->PrepareAsyncObserve(&obs->context, req, call_window_->cq());
    obs->reader->StartCall(CallTag(call_id));
  });
  if (!sent) {
    call_window_->EraseCall(call_id);
    if (started) started->SetResult(election::ShuttingDown<LeaderResult>());
  }
}

void EtcdElection::WatchObservedMember(const std::shared_ptr<ElectionObserve>& obs) {
  // Weak, so the watch does not keep a replaced observation and its stream alive.
  const std::weak_ptr<ElectionObserve> watched = obs;
  Issue([&] {
    WatchMember(call_window_->members(), call_window_,
                MemberWait{"an observation", obs->member, EtcdMembers::Clock::now(), 0},
                [this, watched] {
                  std::shared_ptr<ElectionObserve> current;
                  const auto alive = watched.lock();
                  // Comparing the objects, not just the name, ends this watch once Reopen has put
                  // a successor under the same name; the successor starts its own watch when it
                  // opens.
                  return !stop_ && alive != nullptr && observes_.find(alive->name(), current) && current == alive;
                },
                [watched](const grpc::Status& why) {
                  const auto alive = watched.lock();
                  if (alive == nullptr) return;
                  // The stream's read fails, and the observation opens again
                  // on the member calls go to now.
                  COORD_LOG(warning) << "observation of " << alive->name() << " left: " << why.error_message();
                  alive->context.TryCancel();
                });
  });
}

void EtcdElection::ObservationFailed(const std::shared_ptr<ElectionObserve>& obs, const Error& error,
                                     const std::shared_ptr<future::Promise<LeaderResult>>& started) {
  if (started) {
    // The caller of Observe hears of it; the observation goes on trying.
    started->SetResult(FailedWith<LeaderResult>(error));
  } else {
    // A re-opening of its own: the receivers must not think the stream runs.
    obs->CallReceiver(FailedWith<LeaderResult>(error));
  }
  ObserveRetry(obs);
}

void EtcdElection::ReadObservation(const std::shared_ptr<ElectionObserve>& obs) {
  if (stop_) return;
  uint64_t call_id = 0;
  auto call = call_window_->CreateCall(&call_id);
  // One read is outstanding at a time: the next is issued by OnObservationRead after the record is
  // delivered, because obs->response is the one buffer and gRPC allows no second Read before the
  // first completes.
  call->callback = [this, obs] { OnObservationRead(obs); };
  call->fail_callback = [this, obs] { ObserveRetry(obs); };
  COORD_LOG(info) << "name: " << obs->name() << ", read_call_id: " << call_id;
  if (!Issue([&] { obs->reader->Read(&obs->response, CallTag(call_id)); })) call_window_->EraseCall(call_id);
}

void EtcdElection::OnObservationRead(const std::shared_ptr<ElectionObserve>& obs) {
  std::shared_ptr<ElectionObserve> current;
  // A record that arrives for an observation no longer in the map is dropped, and no further Read
  // is issued on its stream.
  if (!observes_.find(obs->name(), current) || current != obs) {
    COORD_LOG(warning) << "name: '" << obs->name() << "' not found.";
    return;
  }
  LeaderResult result = util::FromEtcd(grpc::Status::OK, obs->response);
  COORD_LOG(info) << "name: " << obs->name() << ", err: " << result.error << ", key: " << result.kv.key.string()
                  << ", value: " << result.kv.value.string() << ", lease: " << result.kv.lease;
  obs->CallReceiver(result);
  obs->response.Clear();
  ReadObservation(obs);
}

void EtcdElection::ObserveRetry(const std::shared_ptr<ElectionObserve>& obs) {
  COORD_LOG(warning) << "name=" << obs->name();
  if (stop_) {
    COORD_LOG(info) << "is_stop=" << stop_.load() << " this=" << this;
    return;
  }
  // A stream that ran is re-opened at once; failed openings wait longer and
  // longer, up to a second.
  const int attempt = obs->opened ? 0 : obs->attempt() + 1;
  // obs stays the map's entry during the pause, so Observe calls in that time add their receivers
  // to it and Reopen carries them over.
  Issue([&] { call_window_->RunAfter(RetryBackoff(attempt), [this, obs, attempt] { Reopen(obs, attempt); }); });
}

void EtcdElection::Reopen(const std::shared_ptr<ElectionObserve>& old, int attempt) {
  if (stop_) {
    COORD_LOG(info) << "is_stop=" << stop_.load() << " this=" << this;
    return;
  }
  // A new object is needed because a grpc::ClientContext serves one call only.
  auto fresh = std::make_shared<ElectionObserve>(old->name(), attempt);
  bool replaced = false;
  observes_.update_fn(old->name(), [&](std::shared_ptr<ElectionObserve>& entry) {
    // The entry has been replaced already; a second successor would mean two streams for one name.
    if (entry != old) return;
    // Under the entry's lock: no receiver joins the old one meanwhile.
    std::vector<LeaderReceiver> receivers;
    old->GetReceivers(&receivers);
    fresh->AddReceiver(receivers);
    entry = fresh;
    replaced = true;
  });
  if (!replaced) {
    COORD_LOG(warning) << "name=" << old->name() << " not found.";
    return;
  }
  COORD_LOG(info) << "name=" << old->name() << " retry.";
  // Done after the entry's lock is released: a token failure calls the receivers from inside
  // OpenObservation, and one that calls Observe for this name needs that lock. The null promise
  // sends failures to the receivers.
  OpenObservation(fresh, nullptr);
}

}  // namespace dovex::orvo::common::coordinator::etcd
