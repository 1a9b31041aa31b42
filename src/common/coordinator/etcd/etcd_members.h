// The members of the etcd cluster a client talks to: one gRPC channel to each
// listed member, the one the client's calls go to now, and the watch that
// moves them off a member that no longer serves.
//
// Calls go to one member at a time. When that member stops serving while
// something waits on it, or its connection fails, the calls that follow go
// to the next member of the list, and what waited on it goes there too: a
// call is sent again by its caller, a stream opens again. The member is tried
// again when the turn comes back round to it. With one member nothing moves:
// calls wait on it as long as their own bounds allow.
//
// A member serves when it answers what only a member joined to a raft leader
// can answer. WatchMember probes the member something waits on with a
// linearizable read, which the member confirms with its raft leader before
// it answers: a member that hangs (stopped, defragmenting, on a stalled disk)
// answers nothing, and so does a member cut off from its peers, whether it
// still believes it has a leader or has given it up, although it answers
// what it can from its own copy.
//
// A member is judged against the others, never alone: one that has answered
// nothing for kSilence while something waits on it has the others probed,
// and loses the calls once another member answered a request that left
// kLead after the member's oldest unanswered probe. Members that all answer
// late (links across zones, a raft leader on a slow disk, a busy apply loop)
// serve: none answers where another does not, and what waits on a member
// waits on as long as its own bounds allow. A member that goes on answering
// is slow on that call, not gone, and the call waits on.
//
// The raft term: a unary call also goes again when etcd's raft term moved on
// while it waited. A member forwards a write to etcd's raft leader; when that
// leader is replaced (hung, cut off) the write is answered only after etcd's
// own request time-out (7 s), whether or not it was committed. Sending it
// again gets an answer in the new term, at the cost that the first copy may
// land too: a write sent again must be one that a second landing leaves as
// one landing would (a guarded write; the master's writes compare the
// records they replace).
//
// Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace grpc {
class Channel;
class ChannelArguments;
class ClientContext;
class Status;
}  // namespace grpc

namespace dovex::orvo::common::coordinator::etcd {

class AsyncCallWindow;

class EtcdMembers : public std::enable_shared_from_this<EtcdMembers> {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a member may answer nothing while something waits on it before
  // the others are asked; how much later than its oldest unanswered probe
  // another member's answered request must have left for the member to lose
  // the calls (WatchMember). The member is probed every half second at
  // most, and only when it answered nothing in that time.
  static constexpr std::chrono::milliseconds kSilence{1000};
  static constexpr std::chrono::milliseconds kLead{500};

  struct Member {
    size_t index = 0;
    std::shared_ptr<grpc::Channel> channel;
  };

  // `targets`: the gRPC target of each member, in the order calls try them.
  EtcdMembers(const std::vector<std::string>& targets, const grpc::ChannelArguments& args);
  // One member over `channel`.
  explicit EtcdMembers(std::shared_ptr<grpc::Channel> channel);
  EtcdMembers(const EtcdMembers&) = delete;
  EtcdMembers& operator=(const EtcdMembers&) = delete;

  size_t size() const { return members_.size(); }
  // The member calls go to now.
  Member Current() const;
  const std::string& target(size_t index) const { return members_[index].target; }
  const std::shared_ptr<grpc::Channel>& channel(size_t index) const { return members_[index].channel; }

  // Member `index` answered a request that left at `sent`, and the answer
  // shows it joined to a raft leader (IsMemberAnswer).
  void Answered(size_t index, Clock::time_point sent);
  // Whether member `index` answered a request that left at `since` or later.
  bool AnsweredSince(size_t index, Clock::time_point since) const;
  // The member that answered a request which left kLead or more after the
  // oldest probe of member `index` still unanswered: `index` is much slower
  // than it, not merely as slow as the cluster. Nothing when none did.
  std::optional<size_t> OutpacedBy(size_t index) const;
  // An answer carried etcd's raft term `term`; term() is the highest seen.
  void SawTerm(int64_t term);
  int64_t term() const { return term_.load(std::memory_order_acquire); }
  // Member `index` left something unanswered, or its connection failed
  // (`why` says which, for the log line): calls go to the next member from
  // now on, unless they had gone elsewhere already.
  void Failed(size_t index, const std::string& why);

  // Probes member `index` on window's completion queue, unless a probe of it
  // that left after its latest answered request is on its way already: a
  // read that only a member joined to its raft leader answers. Its answer
  // counts as any answer does. Only on an object a shared_ptr holds.
  void Probe(const std::shared_ptr<AsyncCallWindow>& window, size_t index);
  // Probes every member but `index` whose answers do not yet tell whether
  // `index` is outpaced (OutpacedBy): one round across the members.
  void ProbeOthers(const std::shared_ptr<AsyncCallWindow>& window, size_t index);

 private:
  struct Entry {
    std::string target;
    std::shared_ptr<grpc::Channel> channel;
    std::atomic<int64_t> answered_sent_ns{0};  // the latest request it answered left then
    // The first probe that left after that request left then; it is still
    // unanswered while this is the later of the two.
    std::atomic<int64_t> unanswered_sent_ns{0};
    std::atomic<int64_t> probing_sent_ns{0};  // the latest probe on its way left then (0: none)
  };

  // When the first probe of member `index` that is still unanswered since
  // its latest answer left (0: none); whether member `other` answered a
  // request that left kLead or more after `unanswered` (never for 0).
  int64_t UnansweredSince(size_t index) const;
  bool AnsweredAfter(size_t other, int64_t unanswered) const;

  std::vector<Entry> members_;  // sized once, never moved
  std::atomic<size_t> current_{0};
  std::atomic<int64_t> term_{0};
};

// Whether `status` is an answer that shows its member serving: given by the
// member itself (not a deadline, a cancel or a broken connection) and not one
// of etcd's UNAVAILABLE answers (no leader, a request timed out, a leader
// changed, overloaded).
bool IsMemberAnswer(const grpc::Status& status);

// Something that waits on a member: a unary call's attempt or a stream.
struct MemberWait {
  const char* what = "a call";           // for the log line: "... while <what> waited on it"
  size_t member = 0;                     // the member it waits on (EtcdMembers)
  EtcdMembers::Clock::time_point since;  // when it began to wait
  // etcd's raft term when it began: once the term has moved past it the wait
  // ends too (a unary call's attempt, which then goes again); 0: it does not.
  int64_t term = 0;
};

// Watches `wait` on window's completion loop while `waiting()` holds: it
// probes the member when it answered nothing in the last half second, and
// ends the wait once by `ended` with an UNAVAILABLE status that says why: the
// member answered nothing sent to it in the last kSilence while another
// member answered where it did not (EtcdMembers::OutpacedBy; the calls then
// go to the next member), or etcd's raft term moved past wait.term. Nothing
// with one member, or once the window is closed. Call it where
// window->RunAfter may be called.
void WatchMember(const std::shared_ptr<EtcdMembers>& members, const std::shared_ptr<AsyncCallWindow>& window,
                 const MemberWait& wait, std::function<bool()> waiting,
                 std::function<void(const grpc::Status& why)> ended);

// The gRPC target of each member named by `target`, as etcd::shuffle_etcd_uri
// makes it ("ipv4:a:p,b:p" or "a:p"), in its order: "ipv4:a:p", "ipv4:b:p".
std::vector<std::string> MemberTargets(const std::string& target);

}  // namespace dovex::orvo::common::coordinator::etcd
