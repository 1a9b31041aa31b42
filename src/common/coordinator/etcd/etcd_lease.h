// The etcd backend of the lease component: grants, revokes and inspects
// leases with unary calls of etcd's Lease service, and keeps leases alive,
// each over a bidirectional "/etcdserverpb.Lease/LeaseKeepAlive" stream of its
// own, about once a second.
//
// Threads: a completion thread runs every callback of every call; a schedule
// loop sends the keep-alives that are due and gives up on unanswered ones; an
// expiry loop closes leases whose deadline has passed. Both loops pass every
// 500 ms.
//
// Keep-alive receivers are called with every renewal (error code 0, ttl > 0)
// and then with exactly one final result (ttl 0): 11903 the component was
// closed ("Lease close by user." / "Inflight lease close by user."), 11904 the
// lease expired or etcd no longer knows it, 11905 it was revoked through
// Revoke ("Lease close by user revoke."). A lost connection (11902) is never
// shown to receivers: the lease goes on over a new stream until its deadline,
// and a stream that cannot open is tried again while the deadline lasts (etcd
// may be restarting), more often as the deadline nears, so that an etcd back
// shortly before it still renews the lease. A request that left before the
// deadline is waited for (up to its answer time) before the lease counts as
// expired: etcd renewed the lease if the request reached it in time.
// Receivers run on the completion thread, a loop thread or the thread that
// closes the component (the results of one lease one after the other, in
// order, never with a lock held); they hold up the component while they run,
// must not wait for another result of this component, and may call its
// operations.
#pragma once

#include <grpcpp/client_context.h>
#include <grpcpp/support/async_stream.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <libcuckoo/cuckoohash_map.hh>

#include "common/coordinator/etcd/async_call.h"
#include "common/coordinator/etcd/etcd_auth_token.h"
#include "common/coordinator/etcd/etcd_members.h"
#include "common/coordinator/etcd/unary_call.h"
#include "common/coordinator/lease.h"
#include "etcdserverpb/rpc.grpc.pb.h"

namespace dovex::orvo::common::coordinator::etcd {

namespace lease {
// The pending answer to one keep-alive request.
using KeepAliveResponse = AsyncResponse<etcdserverpb::LeaseKeepAliveResponse, LeaseKeepAliveResult>;
}  // namespace lease

class EtcdLease : public Lease {
 public:
  using Receiver = std::function<void(const LeaseKeepAliveResult&)>;
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  // One lease being kept alive over one stream. Shared by the tables, the
  // stream's callbacks and the response handler.
  struct LeaseKeepAlive {
    using Stream = grpc::ClientAsyncReaderWriter<etcdserverpb::LeaseKeepAliveRequest,
                                                 etcdserverpb::LeaseKeepAliveResponse>;

    LeaseKeepAlive(int64_t id, TimePoint first_deadline, Receiver first_receiver);
    LeaseKeepAlive(const LeaseKeepAlive&) = delete;
    LeaseKeepAlive& operator=(const LeaseKeepAlive&) = delete;

    // Joins a receiver; false once the record is closed (the caller then makes
    // a new record).
    bool AddReceiver(Receiver receiver);
    // Applies a renewal (the deadline moves to ConfirmedUntil of its request,
    // never back), tells the receivers, and returns when the next keep-alive
    // is due.
    TimePoint SetResult(const LeaseKeepAliveResult& result);
    // Calls every receiver with result, outside every lock, in registration
    // order. Deliveries of one record never overlap and keep their order;
    // nothing is delivered after the final result.
    void CallReceiver(const LeaseKeepAliveResult& result, bool final = false);
    // Ends the record once (later calls only log) and cancels its stream. Code
    // 11902 with a component moves the receivers to a new record and stream
    // with the same deadline; any other code is the receivers' final result.
    void Close(const LeaseKeepAliveResult& result, EtcdLease* component);

    bool closed() const { return closed_.load(); }
    TimePoint deadline();
    TimePoint response_deadline();
    // Whether the last keep-alive request left by the deadline.
    bool sent_in_time();

    const int64_t lease_id;
    grpc::ClientContext context;  // the stream's; carries the token, no deadline
    size_t member = 0;            // the member the stream went to (EtcdMembers)
    std::unique_ptr<etcdserverpb::Lease::Stub> stub;  // over that member
    std::unique_ptr<Stream> stream;                   // set before the stream's start is posted
    std::atomic<bool> started{false};

    std::mutex mutex;  // the time points below and response_ttl
    TimePoint deadline_point;
    TimePoint last_response{};
    TimePoint next_keep_alive{};
    TimePoint enqueue_time{};
    TimePoint request_time{};
    int64_t response_ttl = 0;

    std::mutex response_mutex;
    TimePoint response_deadline_point;

   private:
    // The full receiver list, for moving to a new record; refuses later joins.
    std::vector<Receiver> TakeReceivers();

    std::mutex receivers_mutex_;  // the lists and the delivery queue
    std::vector<Receiver> receivers_read_;
    std::vector<Receiver> receivers_write_;  // joined since the last delivery
    bool receivers_closed_ = false;          // no more joins
    std::deque<LeaseKeepAliveResult> deliveries_;
    bool delivering_ = false;
    bool final_queued_ = false;
    std::atomic<bool> closed_{false};
  };

  // One keep-alive request without its answer yet.
  struct InflightKeepAlive {
    std::shared_ptr<LeaseKeepAlive> record;
    std::shared_ptr<lease::KeepAliveResponse> response;
  };

  // Calls and keep-alive streams go to etcd's Lease service on the members:
  // each stream to the member calls go to when it opens. A stream whose
  // member leaves a renewal unanswered for kResponseWait, or breaks it,
  // moves the calls to the next member, where the lease's new stream opens.
  EtcdLease(std::shared_ptr<EtcdMembers> members, std::shared_ptr<AuthToken> token);
  EtcdLease(const EtcdLease&) = delete;
  EtcdLease& operator=(const EtcdLease&) = delete;
  // Closes the component (receivers get 11903), cancels every call and stream
  // still open and waits until the completion queue is drained. No other
  // thread may call the component meanwhile.
  ~EtcdLease() override;

  // The unary operations answer on the completion thread; answers worth a
  // retry are sent again after a short growing pause. After Close they answer
  // at once with code 1 and "<Operation> operation not permitted".
  future::Future<LeaseGrantResult> Grant(int64_t ttl_seconds) override;
  // Also ends the lease's keep-alive: its receivers get 11905.
  future::Future<LeaseRevokeResult> Revoke(int64_t lease_id) override;
  future::Future<LeaseTimeToLiveResult> TimeToLive(int64_t lease_id) override;
  future::Future<LeaseLeasesResult> Leases() override;

  // Registers receiver for the lease's keep-alive results. The first
  // registration of a lease opens its stream; later ones join it and are
  // called from the next result on. Until the first renewal the lease counts
  // as alive up to its grant time plus its TTL less a safety margin when this
  // component granted it, and for 2 seconds otherwise. Code 1 after Close.
  // The stream carries the token at hand, if any: it never waits for a
  // login.
  Error KeepAlive(int64_t lease_id, Receiver receiver) override;
  // The same with the deadline of a lease carried over to a new stream.
  Error KeepAlive(int64_t lease_id, Receiver receiver, TimePoint deadline);

  // Stops the component: every kept-alive lease's receivers get 11903, later
  // operations are refused, the loops end. Always code 0.
  Error Close() override;

  // When a lease granted at base with ttl seconds is taken to end until its
  // first renewal: ttl - 2 seconds after base for a ttl above 2, ttl seconds
  // otherwise.
  static TimePoint ExpiryAfter(TimePoint base, int64_t ttl);
  // When a lease renewed by a request sent at `sent` for ttl seconds ends at
  // the earliest: ttl seconds after `sent`. A renewed lease's record ends only
  // then, also across new streams.
  static TimePoint ConfirmedUntil(TimePoint sent, int64_t ttl);

 private:
  // One unary operation: before_send runs as each attempt leaves, answer
  // reads each answer (and logs it) before it is judged.
  template <typename Result, typename Response>
  future::Future<Result> Send(const char* operation, const char* method,
                              std::shared_ptr<const google::protobuf::Message> request,
                              std::function<void(const UnaryAttempt&)> before_send,
                              std::function<Result(const Result&, const UnaryAttempt&)> answer);

  // The deadline of a first registration of lease_id.
  TimePoint FirstDeadline(int64_t lease_id);
  // Opens the stream of a record just entered in the active table.
  void StartStream(const std::shared_ptr<LeaseKeepAlive>& record);
  void ScheduleKeepAlive(int64_t lease_id, const std::shared_ptr<LeaseKeepAlive>& record);
  void ScheduleKeepAlive(int64_t lease_id, TimePoint when, const std::shared_ptr<LeaseKeepAlive>& record);
  void PostWriteKeepAlive(const std::shared_ptr<LeaseKeepAlive>& record,
                          const std::shared_ptr<lease::KeepAliveResponse>& response);
  void PostReadKeepAlive(const std::shared_ptr<LeaseKeepAlive>& record,
                         const std::shared_ptr<lease::KeepAliveResponse>& response);
  // The continuation of a keep-alive request's answer.
  void OnKeepAliveResponse(const std::shared_ptr<LeaseKeepAlive>& record, int64_t lease_id,
                           const void* response, future::Future<LeaseKeepAliveResult> answer);
  // Takes record out of the active table (when it is still the lease's record)
  // and keeps it in the closed table.
  void Retire(const std::shared_ptr<LeaseKeepAlive>& record);
  // The member of record's stream failed it (`why`): the calls, and the
  // lease's next stream, go to the next member. Nothing when the record was
  // given up already (its stream was cancelled here) or the component stops.
  void MemberFailed(const std::shared_ptr<LeaseKeepAlive>& record, const char* why);

  void KeepaliveSchedule();
  // Moves the receivers of records whose pause after a failed stream open
  // is over to a new stream, or ends them once their deadline has passed.
  void ReopenStreams();
  // When the earliest such pause ends (TimePoint::max() when none waits).
  TimePoint NextReopen();
  void KeepAliveLeases();
  void GetInflightKeepAliveLeases(std::vector<int64_t>* ids);
  void GetDueKeepAliveLeases(std::set<int64_t>* ids);
  void KeepaliveCheckExpired();
  bool LeaseIsExpired(std::shared_ptr<LeaseKeepAlive> record, int64_t lease_id);
  // Whether record has a keep-alive request in flight that left by its
  // deadline and may still be answered: etcd decides that lease's fate.
  bool AwaitsAnswerSentInTime(const std::shared_ptr<LeaseKeepAlive>& record, TimePoint now);
  // Sleeps one loop pause (to `until` when that is sooner), or less when the
  // component stops or *woken (under pause_mutex_) is set; clears *woken.
  void Pause(bool* woken = nullptr, TimePoint until = TimePoint::max());
  // Runs the schedule loop's next pass now (a stream just opened: its first
  // keep-alive need not wait for the pause).
  void WakeSchedule();

  std::shared_ptr<AsyncCallWindow> call_window_;
  std::shared_ptr<AuthToken> auth_token_;
  libcuckoo::cuckoohash_map<int64_t, std::shared_ptr<LeaseKeepAlive>> keepalive_leases_;
  libcuckoo::cuckoohash_map<int64_t, std::shared_ptr<LeaseKeepAlive>> closed_leases_;
  libcuckoo::cuckoohash_map<int64_t, InflightKeepAlive> inflight_leases_;
  // Leases granted here: when each is taken to end unless renewed.
  libcuckoo::cuckoohash_map<int64_t, TimePoint> granted_;
  std::multimap<TimePoint, int64_t> schedule_;
  // Records whose stream could not open, retired, each with when a new
  // stream is tried (while its deadline lasts).
  std::multimap<TimePoint, std::shared_ptr<LeaseKeepAlive>> reopen_;
  std::mutex schedule_mutex_;  // schedule_ and reopen_
  std::atomic<bool> is_stop_{false};
  std::mutex pause_mutex_;
  std::condition_variable pause_cv_;
  bool schedule_woken_ = false;  // under pause_mutex_
  std::thread completion_thread_;
  std::thread schedule_thread_;
  std::thread expiry_thread_;
};

namespace lease {
// A failed write or read on a keep-alive stream: completes response with 11902
// "Keepalive fails to connect to the cluster", so that the lease moves to a
// new stream.
void KeepAliveFailureCall(int64_t lease_id, const std::shared_ptr<KeepAliveResponse>& response);

// The final result of a lease's keep-alive: the lease is over (ttl 0).
LeaseKeepAliveResult Ended(int64_t lease_id, int code, const char* text);

// A steady-clock time in milliseconds, for log lines.
int64_t Ms(EtcdLease::TimePoint t);

// How long a keep-alive request may go unanswered before its lease moves to
// a new stream.
inline constexpr auto kResponseWait = std::chrono::seconds(2);
// The pause before a new stream is tried after one could not open, with
// `left` to go before the lease's deadline: a quarter of it, within
// [kMinReopenPause, kMaxReopenPause]. Tries come closer together as the
// deadline nears, and the last one before it falls within kMinReopenPause of
// it; far from it they come no more often than the schedule loop passes.
inline constexpr auto kMinReopenPause = std::chrono::milliseconds(25);
inline constexpr auto kMaxReopenPause = std::chrono::milliseconds(500);
std::chrono::nanoseconds ReopenPause(std::chrono::nanoseconds left);
// Steps of the keep-alive work that take longer than this many milliseconds
// are logged; NowMs times them.
inline constexpr uint64_t kSlowMs = 100;
uint64_t NowMs();
}  // namespace lease

}  // namespace dovex::orvo::common::coordinator::etcd
