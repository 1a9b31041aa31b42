// One unary call of etcd's v3 API, with what every such call of the backend
// shares: a call id on the component's window, the token, the deadline, the
// member it goes to, the start, and sending it again after a pause for as
// long as its answers ask for that. The operation keeps what is its own: its
// request and response messages, its log lines, how it reads an answer and
// how it tells its caller.
//
// Each attempt goes to the window's current member (etcd_members.h) and
// waits on it only while the member serves (WatchMember): when it has
// answered nothing sent to it for EtcdMembers::kSilence while another member
// answered a probe (a linearizable read, which a member without a raft
// leader, cut off or hung does not answer) that left well after its own, the
// attempt is cut and answers as a broken connection does (UNAVAILABLE, "etcd
// member <m> answered nothing for 1000 ms"), so that the call goes on the
// next member. Members that are all slow keep it: it waits on within its
// deadline. It is cut the same way when etcd's raft term moved on while it
// waited ("etcd's raft leader changed while the call waited"), and goes
// again. An answer worth a retry (a connection failure, a member without a
// leader) also moves the calls to the next member.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <grpcpp/support/status.h>

#include "common/coordinator/call_bounds.h"
#include "common/coordinator/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace dovex::orvo::common::coordinator::etcd {

class AsyncCallWindow;
class AuthToken;
struct AsyncCall;
class AttemptWait;

// One attempt of a call, as the operation's hooks see it.
struct UnaryAttempt {
  uint64_t call_id = 0;
  int number = 0;                               // 0 for the first attempt
  std::chrono::steady_clock::time_point sent;  // when it left (its answer)
  size_t member = 0;                            // the member it went to (EtcdMembers)
  int64_t term = 0;                             // etcd's raft term as known when it left (0: none yet)
  std::shared_ptr<AttemptWait> wait;            // set once it left
};

// An attempt that has left and waits for its answer.
class AttemptWait {
 public:
  // What ended an attempt before its member answered.
  enum class Cutter {
    kNone,         // nothing: the answer is the member's
    kMemberWatch,  // the watch on its member (WatchMember)
    kOperation,    // the operation itself (a campaign whose key is gone)
  };

  explicit AttemptWait(std::weak_ptr<AsyncCall> call) : call_(std::move(call)) {}
  // Ends the attempt now when it still waits: its answer becomes `why`
  // (which a caller may read as any answer), and cut_by() becomes `by`.
  // False when its answer (or another cut) came first.
  bool Cut(const grpc::Status& why, Cutter by);
  // What cut the attempt whose answer was taken for the cut; kNone when the
  // member's answer stands.
  Cutter cut_by() const;
  // The attempt's answer arrived as `answer`: what it is taken for (`why`
  // when it was cut). *cut tells whether it was.
  grpc::Status Ended(const grpc::Status& answer, bool* cut);
  bool ended() const;

 private:
  // Its context is what a cut cancels; the call's own callback holds this
  // object, and the window holds the call until its answer came.
  const std::weak_ptr<AsyncCall> call_;
  mutable std::mutex mutex_;
  bool ended_ = false;
  bool cut_ = false;
  bool answered_as_cut_ = false;  // Ended took why_
  Cutter cut_by_ = Cutter::kNone;
  grpc::Status why_;
};

// What an answer leads to: nothing more (the operation has told its caller),
// or the next attempt after this pause.
using NextAttempt = std::optional<std::chrono::milliseconds>;

struct UnaryCall {
  const char* method = "";  // such as "/etcdserverpb.KV/Put"
  std::shared_ptr<const google::protobuf::Message> request;
  std::shared_ptr<google::protobuf::Message> response;  // every answer is read into it
  std::chrono::system_clock::duration timeout;          // deadline of each attempt
  // The whole call's deadline and gate (call_bounds.h), retries included. A
  // first attempt the deadline or the gate stops from leaving ends the
  // operation through `unsent`; a retry stopped so ends it with the answer of
  // the attempt before it (`answer` again, may_retry false), since that one
  // left; an answer asking for another attempt past the deadline is asked
  // again with may_retry false.
  CallBounds bounds;

  // Each answer, where the window's completion loop runs callbacks, with the
  // call's status (the message is in `response`): either tells the caller
  // and returns nothing, or returns the pause before the next attempt. With
  // may_retry false (the component is closing) it must tell the caller.
  std::function<NextAttempt(const grpc::Status& status, const UnaryAttempt& attempt, bool may_retry)> answer;
  // The first attempt could not leave (no token could be had for it, or its
  // bounds stopped it): the operation ends with that error and must tell its
  // caller. This runs before StartUnaryCall returns.
  std::function<void(const Error& error, const UnaryAttempt& attempt)> unsent;

  // The hooks below may be left empty.
  // Each attempt once its token is on, before it leaves: false when the
  // operation has told its caller instead (nothing is sent).
  std::function<bool(const UnaryAttempt& attempt)> before_send;
  // Each attempt right after it left.
  std::function<void(const UnaryAttempt& attempt)> after_send;
  // Starts what it is given under the component's own gate, or returns false
  // when the component no longer takes calls. Empty: the window's own state.
  std::function<bool(const std::function<void()>& start)> issue;
  // The component refused an attempt (issue returned false): the operation
  // ends and must tell its caller.
  std::function<void(const UnaryAttempt& attempt)> refused;
  // True once the component is closing: an answer asking for another attempt
  // is then asked again with may_retry false. Empty: the window is closed.
  std::function<bool()> closing;
};

// The retry rule of the etcd operations for an answer that carries `error`:
// when another attempt is allowed and the error is worth one, drops the
// cached token if etcd refused it and returns the pause before the next
// attempt; otherwise nothing, and the operation ends with the error.
NextAttempt RetryAfter(const Error& error, const UnaryAttempt& attempt, bool may_retry, AuthToken& token);

// The bounds of a call issued now on this thread (CurrentCallBounds), its
// whole length at most `longest`.
CallBounds BoundsOfNewCall(std::chrono::steady_clock::duration longest);

// Sends the call's first attempt on window. Without a token at hand this
// thread waits for a login, within the call's deadline (AuthToken::Get);
// retries never wait for one. Returns whether the attempt left; when it did
// not, unsent, before_send or refused has told the caller.
bool StartUnaryCall(const std::shared_ptr<AsyncCallWindow>& window, const std::shared_ptr<AuthToken>& token,
                    UnaryCall call);

}  // namespace dovex::orvo::common::coordinator::etcd
