#include "common/coordinator/etcd/unary_call.h"

#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <algorithm>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_util.h"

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

void OnAnswer(const std::shared_ptr<Operation>& op, const grpc::Status& status, const UnaryAttempt& attempt) {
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

// A retry that cannot leave ends the call with the answer of the attempt
// before it: that attempt left, and a write it carried may have landed, which
// the retry's own refusal (a lapsed lease, a passed deadline) would hide.
bool SendAttempt(const std::shared_ptr<Operation>& op, int number, const Previous* previous) {
  UnaryAttempt attempt;
  attempt.number = number;
  auto call = op->window->CreateCall(&attempt.call_id);
  std::chrono::nanoseconds length{0};
  Error unsent = op->AttemptLength(&length);
  if (unsent.Ok()) unsent = AddTokenToContextRetry<3>(op->token, &call->context);
  if (unsent.HasError()) {
    op->window->EraseCall(attempt.call_id);
    if (previous != nullptr) {
      op->call.answer(previous->status, previous->attempt, false);
    } else {
      op->call.unsent(unsent, attempt);
    }
    return false;
  }
  if (op->call.before_send && !op->call.before_send(attempt)) {
    op->window->EraseCall(attempt.call_id);
    return false;
  }
  auto answer = std::make_shared<Answer>();
  op->call.response->Clear();
  attempt.sent = std::chrono::steady_clock::now();
  call->callback = [op, answer, attempt] { OnAnswer(op, answer->status, attempt); };
  call->context.set_deadline(std::chrono::system_clock::now() +
                             std::chrono::duration_cast<std::chrono::system_clock::duration>(length));
  const bool started = op->Issue([&] {
    grpc::TemplatedGenericStub<Message, Message> stub(op->window->channel());
    answer->reader = stub.PrepareUnaryCall(&call->context, op->call.method, *op->call.request, op->window->cq());
    answer->reader->StartCall();
    answer->reader->Finish(op->call.response.get(), &answer->status, CallTag(attempt.call_id));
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
