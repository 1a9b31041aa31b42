#include "common/coordinator/etcd/unary_call.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <algorithm>
#include <string>

#include "common/coordinator/call_bounds.h"
#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_members.h"
#include "common/coordinator/etcd/etcd_util.h"
#include "etcdserverpb/rpc.pb.h"

namespace dovex::orvo::common::coordinator::etcd {

namespace {

using Message = google::protobuf::Message;

// One call across its attempts.
struct Operation {
  std::shared_ptr<AsyncCallWindow> window;
  std::shared_ptr<AuthToken> token;
  UnaryCall call;

  bool Issue(const std::function<void()>& start) const {
    if (call.issue) return call.issue(start);
    if (window->closed()) return false;
    start();
    return true;
  }
  bool Closing() const { return call.closing ? call.closing() : window->closed(); }
  // Whether the call's deadline has passed, or will have `after` from now.
  bool PastDeadline(std::chrono::nanoseconds after = std::chrono::nanoseconds(0)) const {
    const auto now = CallBounds::Clock::now();
    return now >= call.bounds.deadline || call.bounds.deadline - now <= after;
  }
  // How long an attempt leaving now may last, within its bounds; an error
  // when it must not leave.
  Error AttemptLength(std::chrono::nanoseconds* length) const {
    *length = std::chrono::duration_cast<std::chrono::nanoseconds>(call.timeout);
    const auto now = CallBounds::Clock::now();
    if (now >= call.bounds.deadline) return DeadlineExceeded();
    *length = std::min<std::chrono::nanoseconds>(*length, call.bounds.deadline - now);
    return call.bounds.gate ? call.bounds.gate(length) : Error();
  }
};

// What one attempt's answer is read into.
struct Answer {
  std::unique_ptr<grpc::ClientAsyncResponseReader<Message>> reader;
  grpc::Status status;
};

// The answer of the attempt before a retry.
struct Previous {
  grpc::Status status;
  UnaryAttempt attempt;
};

bool SendAttempt(const std::shared_ptr<Operation>& op, int number, const Previous* previous);

using Clock = EtcdMembers::Clock;

// How often a retry that finds no token at hand looks again (a login is
// under way): the completion loop it leaves from waits on nothing.
constexpr auto kTokenPoll = std::chrono::milliseconds(50);

// The raft term in the header of an etcd answer; 0 without one.
int64_t RaftTerm(const Message& response) {
  const google::protobuf::FieldDescriptor* field = response.GetDescriptor()->FindFieldByName("header");
  if (field == nullptr || field->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE) return 0;
  const auto* header = dynamic_cast<const etcdserverpb::ResponseHeader*>(
      &response.GetReflection()->GetMessage(response, field));
  return header == nullptr ? 0 : header->raft_term();
}

// Whether the request is a read that a member answers from its own copy,
// without its raft leader: its answer shows nothing of the member's leader.
bool ServedAlone(const Message& request) {
  const auto* range = dynamic_cast<const etcdserverpb::RangeRequest*>(&request);
  return range != nullptr && range->serializable();
}

// What the answer of an attempt tells of its member: it serves, or it failed
// the call (the calls then go to the next member).
void NoteMember(EtcdMembers& members, const grpc::Status& status, const UnaryCall& call,
                const UnaryAttempt& attempt) {
  const Error error(status.error_code(), status.error_message());
  if (util::IsWorthRetry(error) && !util::IsAuthTokenError(error)) {
    members.Failed(attempt.member, "failed a call (" + status.error_message() + ")");
  } else if (IsMemberAnswer(status) && !ServedAlone(*call.request)) {
    members.Answered(attempt.member, attempt.sent);
    if (status.ok()) members.SawTerm(RaftTerm(*call.response));
  }
}

void OnAnswer(const std::shared_ptr<Operation>& op, const grpc::Status& answered, const UnaryAttempt& attempt) {
  bool cut = false;
  const grpc::Status status = attempt.wait->Ended(answered, &cut);
  if (!cut) NoteMember(*op->window->members(), status, op->call, attempt);
  const NextAttempt pause = op->call.answer(status, attempt, !op->Closing() && !op->PastDeadline());
  if (!pause) return;
  if (op->PastDeadline(*pause)) {
    // No attempt could leave before the deadline: the last answer is the
    // call's.
    op->call.answer(status, attempt, false);
    return;
  }
  const bool scheduled = op->Issue([&] {
    op->window->RunAfter(*pause, [op, status, attempt] {
      if (op->Closing()) {
        op->call.answer(status, attempt, false);
        return;
      }
      const Previous previous{status, attempt};
      SendAttempt(op, attempt.number + 1, &previous);
    });
  });
  if (!scheduled) op->call.answer(status, attempt, false);
}

// The token for an attempt: a first attempt may wait for a login on its
// caller's thread, within the call's deadline; a retry leaves from the
// completion loop, which waits on nothing, so without a token at hand it
// looks again after kTokenPoll (true in *later) while the deadline allows.
Error AttemptToken(const std::shared_ptr<Operation>& op, const Previous* previous, std::string* token,
                   bool* later) {
  *later = false;
  if (previous == nullptr) {
    return op->token->Get(std::min(op->call.bounds.deadline, Clock::now() + kWholeCallTimeout), token);
  }
  Error refused;
  op->token->RenewIfDue();
  switch (op->token->Peek(token, &refused)) {
    case AuthToken::State::kReady:
      return Error();
    case AuthToken::State::kRefused:
      return refused;
    case AuthToken::State::kPending:
      break;
  }
  if (op->PastDeadline(kTokenPoll)) return DeadlineExceeded();
  *later = true;
  return Error();
}

// A retry that cannot leave ends the call with the answer of the attempt
// before it: that attempt left, and a write it carried may have landed, which
// the retry's own refusal (a lapsed lease, a passed deadline) would hide.
bool SendAttempt(const std::shared_ptr<Operation>& op, int number, const Previous* previous) {
  UnaryAttempt attempt;
  attempt.number = number;
  // The token before the bounds: its wait counts against the call's
  // deadline, and the gate (a leader's fence, say) is asked right before the
  // attempt leaves, after any wait.
  std::string token;
  bool later = false;
  Error unsent = AttemptToken(op, previous, &token, &later);
  if (later) {
    const Previous again = *previous;
    const bool scheduled = op->Issue([&] {
      op->window->RunAfter(kTokenPoll, [op, number, again] {
        if (op->Closing()) {
          op->call.answer(again.status, again.attempt, false);
          return;
        }
        SendAttempt(op, number, &again);
      });
    });
    if (!scheduled) op->call.answer(previous->status, previous->attempt, false);
    return scheduled;
  }
  std::chrono::nanoseconds length{0};
  if (unsent.Ok()) unsent = op->AttemptLength(&length);
  if (unsent.HasError()) {
    if (previous != nullptr) {
      op->call.answer(previous->status, previous->attempt, false);
    } else {
      op->call.unsent(unsent, attempt);
    }
    return false;
  }
  auto call = op->window->CreateCall(&attempt.call_id);
  if (!token.empty()) call->context.AddMetadata("token", token);
  if (op->call.before_send && !op->call.before_send(attempt)) {
    op->window->EraseCall(attempt.call_id);
    return false;
  }
  auto answer = std::make_shared<Answer>();
  op->call.response->Clear();
  const std::shared_ptr<EtcdMembers>& members = op->window->members();
  const EtcdMembers::Member member = members->Current();
  attempt.member = member.index;
  attempt.term = members->term();
  attempt.wait = std::make_shared<AttemptWait>(call);
  attempt.sent = std::chrono::steady_clock::now();
  call->callback = [op, answer, attempt] { OnAnswer(op, answer->status, attempt); };
  call->context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(length));
  const bool started = op->Issue([&] {
    grpc::TemplatedGenericStub<Message, Message> stub(member.channel);
    answer->reader = stub.PrepareUnaryCall(&call->context, op->call.method, *op->call.request, op->window->cq());
    answer->reader->StartCall();
    answer->reader->Finish(op->call.response.get(), &answer->status, CallTag(attempt.call_id));
    const std::weak_ptr<AttemptWait> wait = attempt.wait;
    WatchMember(members, op->window, MemberWait{"a call", attempt.member, attempt.sent, attempt.term},
                [op, wait] {
                  const auto waiting = wait.lock();
                  return waiting != nullptr && !waiting->ended() && !op->Closing();
                },
                [wait](const grpc::Status& why) {
                  if (const auto waiting = wait.lock()) waiting->Cut(why, AttemptWait::Cutter::kMemberWatch);
                });
  });
  if (!started) {
    op->window->EraseCall(attempt.call_id);
    if (op->call.refused) op->call.refused(attempt);
    return false;
  }
  if (op->call.after_send) op->call.after_send(attempt);
  return true;
}

}  // namespace

bool AttemptWait::Cut(const grpc::Status& why, Cutter by) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ended_ || cut_) return false;
    cut_ = true;
    cut_by_ = by;
    why_ = why;
  }
  if (const auto call = call_.lock()) call->context.TryCancel();
  return true;
}

grpc::Status AttemptWait::Ended(const grpc::Status& answer, bool* cut) {
  std::lock_guard<std::mutex> lock(mutex_);
  ended_ = true;
  // An answer that came before the cancel took effect stands.
  *cut = cut_ && answer.error_code() == grpc::StatusCode::CANCELLED;
  answered_as_cut_ = *cut;
  return *cut ? why_ : answer;
}

AttemptWait::Cutter AttemptWait::cut_by() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return answered_as_cut_ ? cut_by_ : Cutter::kNone;
}

bool AttemptWait::ended() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ended_;
}

NextAttempt RetryAfter(const Error& error, const UnaryAttempt& attempt, bool may_retry, AuthToken& token) {
  if (!may_retry || !util::IsWorthRetry(error)) return std::nullopt;
  if (util::IsAuthTokenError(error)) token.Reset();
  return RetryBackoff(attempt.number);
}

CallBounds BoundsOfNewCall(std::chrono::steady_clock::duration longest) {
  CallBounds bounds = CurrentCallBounds();
  bounds.deadline = std::min(bounds.deadline, CallBounds::Clock::now() + longest);
  return bounds;
}

bool StartUnaryCall(const std::shared_ptr<AsyncCallWindow>& window, const std::shared_ptr<AuthToken>& token,
                    UnaryCall call) {
  auto op = std::make_shared<Operation>(Operation{window, token, std::move(call)});
  return SendAttempt(op, 0, nullptr);
}

}  // namespace dovex::orvo::common::coordinator::etcd
