#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>
#include <memory>
#include <string>
#include <utility>

#include "rpc/detail/connection.h"
#include "rpc/detail/held_bytes.h"
#include "rpc/detail/read_pass.h"

namespace dovex::orvo::rpc::detail {

class HttpSession;
class ServerImpl;
class ServerCall;
class Stream;

// An accepted connection. Its first bytes decide what it speaks: "PRPC"
// frames, or HTTP for the status pages; anything else closes it. It is read
// on a newcomers' lane until it has completed a request, whenever the frame
// it sends is larger than kEstablishedFrameBytes, and while an HTTP request
// is under way past a read (Runtime).
class ServerConnection : public Connection {
 public:
  // `peer` is where the connection came from (its address counted against
  // the server's limit per peer until it closes); `io` is a newcomers' lane.
  ServerConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                   std::shared_ptr<ServerImpl> server, const EndPoint& peer);
  ~ServerConnection() override;

  // Starts serving; on the I/O thread, right after accepting.
  void Start() { OnConnected(); }

  ServerImpl* server() const { return server_.get(); }
  uint32_t peer_ip() const { return peer_.ip; }
  // Where it came from; any thread, from the start.
  const EndPoint& peer() const { return peer_; }
  // By how many milliseconds the peer has owed a complete request for more
  // than `limit_ms` at `now_ms` (CoarseMonotonicMs) while the server waited
  // for its bytes; -1 when it has not. Its clock runs since the connection
  // opened, or since the first byte of an unfinished request, from the end
  // of its last call at the earliest, and stops while it waits in line for
  // the pass with its bytes sent and the server is busy with the holder's
  // request (ReadPass::busy_ms); it does not run while one of its calls is
  // in flight, its reading is paused for its own calls or answers, it is
  // read with bytes it sent waiting in the socket, or its peer waits on the
  // server behind another holder of the pass (WaitsOnTheServer). Any thread.
  int64_t OverdueMs(int64_t now_ms, int64_t limit_ms) const;
  // Closes the connection with `reason` when, looked at again on its I/O
  // thread after what that thread had queued for it, it is still overdue
  // for `limit_ms`: a look from another thread may fall between a read and
  // its handling (the request whole, or a read's completion queued), when
  // the server is behind, not the peer.
  void CloseIfStillOverdue(int64_t limit_ms, std::string reason);
  // What its unfinished request owes the pass at `now_ms` (ReadPass::Owed):
  // the bytes a frame still lacks, and what its clock (as OverdueMs runs
  // it) leaves of `limit_ms`. Any thread, outside the pass's lock.
  ReadPass::Owed OwedToThePass(int64_t now_ms, int64_t limit_ms) const;
  // Counts `stream`, accepted by a handler of a call of this connection, as
  // the server's until its handler was told it closed.
  void TrackAcceptedStream(Stream* stream);
  int calls_in_flight() const { return calls_in_flight_.load(); }

  // How readily the connection gives its place to a newcomer when the server
  // or its peer holds all the connections it may, most readily first.
  enum class Yield {
    kNeverCompleted,  // idle, and it has not completed a request since it opened
    kRested,          // idle since its last request
    kStalled,         // a request partly read, and no byte for kStalledMs
    kNo,              // busy
  };
  struct Standing {
    Yield yield = Yield::kNo;
    bool mid_request = false;  // bytes of an unfinished request are in
    // CoarseMonotonicMs() when it opened (never completed), or else when
    // bytes last moved.
    int64_t since_ms = 0;
  };
  // Its standing at `now_ms` (CoarseMonotonicMs) for a newcomer of its own
  // address or, with `a_lighter_peer`, of one that holds fewer connections.
  // Idle: no call in flight, nothing partly read or unsent, no stream. For a
  // lighter peer's newcomer, one partway through its first request with
  // nothing else going on counts as idle and never completed, and one
  // partway through a later request that received no byte for kStalledMs
  // is stalled; the peer's own newcomers take idle ones only, so that peers
  // reconnecting as fast as they are closed do not churn their own. Any
  // thread.
  Standing standing(int64_t now_ms, bool a_lighter_peer) const;
  static constexpr int64_t kStalledMs = 1000;
  // Closes the connection, which was counted out to make room for a newcomer
  // (from `a_lighter_peer` or not), on its I/O thread with `reason`; should
  // it have turned busy meanwhile, it stays, is counted again and another
  // gives way in its place if one may (ServerImpl::KeepConnection).
  void GiveWay(std::string reason, bool a_lighter_peer);
  // A call holding `held_bytes` (from when it began, as counted by
  // HandleFrames, and as CallGrew changed them) read on the lane whose calls
  // `lane_calls` counts ends.
  void CallFinished(int64_t held_bytes, std::atomic<int>* lane_calls);
  // A call in flight holds `bytes` more (its parsed request) or fewer (its
  // request's bytes once parsed), until it finishes with what it holds then
  // as its CallFinished bytes.
  void CallGrew(int64_t bytes) { Hold(bytes); }
  // Holds the `parsed` bytes `call`'s request takes once parsed and returns
  // true, or keeps the call and returns false, to hand it to the workers
  // again (ServerCall::Process) once they are held: a parse larger than a
  // least room that would take what is held past a bound under which
  // others hold bytes too waits for room, or for the pass (one parse at a
  // time past the bounds). Many small requests read under the bound would
  // otherwise each take up to the bound once parsed, all at once.
  bool HoldParse(ServerCall* call, int64_t parsed);

  // Whether new work of this connection waits, for what it holds with its
  // peer or the server past their bounds (HeldBytes), `pending` bytes not
  // yet held included: with its share when it is read where established
  // peers are (small frames of a peer that completed a request), as soon
  // as it holds anything past a bound elsewhere. Any thread.
  bool MustWait(int64_t pending = 0) const { return holding_.MustWait(pending, WithShare()); }
  // A call read but not begun: when the connection must wait, and other
  // work of its own drains meanwhile, keeps it to be served once it may go
  // on (or it closes) and returns true.
  bool Park(ServerCall* call) { return MustWait() && ParkWhileWaiting(call); }
  // Bytes held elsewhere drained: reads on and serves the parked calls
  // when it need not wait any more, else asks for the pass once it needs it
  // and is ready for it.
  void LookAgain();
  // Whether it must read past the bounds under the pass to go on: past them
  // with other connections, nothing of its own underway, in the middle of a
  // request. Any thread.
  // Or to parse: with a call waiting for room for its parse, and no other
  // work of its own underway.
  bool NeedsThePass() const {
    return !closed() && ((mid_request_.load(std::memory_order_relaxed) && !InputLeft() && NothingUnderway() &&
                          MustWait() && holding_.WaitsForOthers(WithShare())) ||
                         NeedsThePassToParse());
  }
  // How far it is ready for the pass, least first: not at all unless it
  // needs it; ready with at least ReadPass::kReadyBytes of its request, or
  // all it lacks, waiting in its socket (one whose peer has not sent its
  // bytes takes no turn from one whose peer has); its peer sent what it
  // could (PeerSentWhatItCould), and is read as fast as the server reads;
  // able to finish at once with the whole rest of a frame waiting there,
  // or with a whole request waiting to be parsed. Any thread.
  enum class Readiness { kNotReady, kReady, kSentWhatItCould, kCanFinish };
  Readiness ReadinessForThePass() const;
  bool ReadyForThePass() const { return ReadinessForThePass() != Readiness::kNotReady; }
  // It was given the pass (ReadPass): reads on. Any thread.
  void PassGranted();
  // What the connections of its peer address hold. Any thread.
  int64_t peer_held_bytes() const { return holding_.peer_bytes(); }
  // What its unfinished frame still lacks, as far as its header tells;
  // kLackingUnknown, more than any socket holds, before a header is in (or
  // for HTTP). Any thread.
  static constexpr int64_t kLackingUnknown = INT64_MAX;
  int64_t lacking_bytes() const {
    return lacking_known_.load(std::memory_order_relaxed) ? lacking_.load(std::memory_order_relaxed)
                                                          : kLackingUnknown;
  }
  // Whether the peer has had answers waiting, of which nothing could be
  // written, for `limit_ms` or more at `now_ms`.
  bool AnswersUnread(int64_t now_ms, int64_t limit_ms) const {
    return unwritten_bytes() > 0 && now_ms - last_sent_ms() >= limit_ms;
  }

 protected:
  bool HandleInput() override;
  // A newcomers' lane until it has completed a request, while the frame it
  // sends is larger than kEstablishedFrameBytes, or while an HTTP request
  // (a header, a body) is under way past a read; an established peers' lane
  // otherwise. A peer that has a page answered and keeps its connection
  // (an operator, a supervisor) asks again beside the nodes, not behind a
  // flood of new connections, while it holds one of the server's few places
  // for kept HTTP connections there (ServerImpl::TakeEstablishedHttpPlace).
  LaneKind LaneWanted() const override;
  // The largest frame read where established peers are: a peer that begins
  // larger frames and abandons them costs their lanes a read of the first
  // bytes at most (4 KiB), and one that abandons smaller ones a little more
  // than a small call.
  static constexpr size_t kEstablishedFrameBytes = 16 * 1024;
  void OnClosed(int error, const std::string& reason) override;
  // Back-pressure: a peer that sends faster than its calls are served, or
  // than it reads its answers, is not read until they drain, so neither
  // its calls nor its answers pile up in memory.
  bool ShouldPauseReading() const override;
  bool InputLeft() const override { return frames_left_.load(std::memory_order_relaxed); }
  // Where established peers are, a read buffer (their frames are small);
  // on a newcomers' lane what waits in the socket at most, near a bound
  // only what brings it there or to its share (HeldBytes::Holding::Room)
  // unless it must wait, held until the read is handled.
  size_t ReadRoom(size_t room) override;
  void OnUnsentChange(int64_t delta) override;
  void OnReadingPaused() override;

 private:
  enum class Mode { kUnknown, kRpc, kHttp };

  void Hold(int64_t delta) { holding_.Change(delta); }
  bool WithShare() const { return lane() == LaneKind::kEstablished; }
  // Whether nothing of its own drains what it holds: no call begun besides
  // `starting` ones (parked calls are not begun), no answer unsent, no
  // stream (whose frames are not held and wait as before). Its whole
  // requests then never wait for the other connections alone: they may all
  // be waiting for it, each holding a request at its share.
  bool NothingUnderway(int starting = 0) const {
    return calls_in_flight_.load() - parked_count_.load() + starting <= 0 &&
           unwritten_bytes() == 0 && !carries_streams();
  }
  // Whether a call not yet begun waits (MustWait, `pending` bytes not yet
  // held, `starting` calls about to begin): never the first of a connection
  // with nothing underway.
  bool CallMustWait(int64_t pending, int starting) const {
    return MustWait(pending) && !NothingUnderway(starting);
  }
  // Its calls begun and not waiting for room (parked, or for their parse).
  int RunningCalls() const {
    return calls_in_flight_.load() - parked_count_.load() - parses_waiting_count_.load();
  }
  bool NeedsThePassToParse() const {
    return parses_waiting_count_.load() > 0 && RunningCalls() <= 0 && unwritten_bytes() == 0 && !carries_streams();
  }
  // Holds a parse of `parsed` bytes and returns true when it may go: the
  // connection closed (it will not be parsed), it holds the pass and
  // `others_running` of its calls run besides, or what is held has room
  // for it (HeldBytes::Holding::HoldIfRoom). Under parked_mu_.
  bool TakeParseRoomLocked(int64_t parsed, int others_running);
  // The time-out's clock stops while it waited in line for the pass
  // (OverdueMs); on the I/O thread, as reading goes on.
  void DiscountWaitForThePass();
  // Asks for the pass (ReadPass::Ask) when it is ready for it, its clock
  // stopping from then while the server is busy with the holder's request.
  void AskForThePassIfReady();
  bool HoldsThePass() const;
  // Whether, waiting for room, its peer waits on the server: the whole rest
  // of its frame, or most of what its socket's buffer holds, waits there
  // while another connection holds the pass. Its peer has sent what it
  // could; the time is the server's, whatever others send. Not while the
  // pass is free: a wait nothing ends goes with the time-out.
  bool WaitsOnTheServer() const;
  // Whether the whole rest of its frame, or most of what its socket's buffer
  // holds, waits in its socket.
  bool PeerSentWhatItCould() const { return SentWhatItCould(InputWaitingBytes()); }
  bool SentWhatItCould(int64_t waiting) const;
  // For how long its peer has owed a complete request at `now_ms`, as the
  // clock of OverdueMs runs; -1 when it owes none.
  int64_t OwedForMs(int64_t now_ms) const;
  // With the pass, what its reads brought: how far its request came, or
  // that it is whole (`completed`); on the I/O thread.
  void NotePassProgress(bool completed);
  // Leaves the pass once the request read under it has left the held bytes:
  // its calls ended and their answers written, so that peers that take the
  // pass and never read their answers do not hold one answer each past the
  // bounds.
  void LeaveThePassOnceServed();

  // Whether it is read on past a bound (MustWait): with nothing underway,
  // to begin a whole request left buffered, or to read the rest of the
  // request it is in the middle of while what is held past the bound is
  // its own alone (a request at max_body_size passes the peer's bound by
  // its header; it would wait for nothing but itself), or while it holds
  // the pass: several such requests at once would otherwise wait for one
  // another.
  bool ReadsPastTheBounds() const {
    return NothingUnderway() &&
           (InputLeft() || (mid_request_.load(std::memory_order_relaxed) &&
                            (!holding_.WaitsForOthers(WithShare()) || HoldsThePass())));
  }
  // Asks to be told (LookAgain) once bytes held elsewhere drained; a
  // connection is on the list of waiters once at most.
  void WaitForRoom();
  // Hands the parked calls to the workers, unless it must wait still.
  void ServeParked();
  // Park, once MustWait said so: asks again under the lock.
  bool ParkWhileWaiting(ServerCall* call);

  // Serves what reader_ holds: false when it closed the connection.
  bool HandleRequests();
  bool HandleFrames();
  // With `starting` calls about to begin besides those in flight.
  bool TooManyCalls(int starting = 0) const;
  // Whether its own calls or unsent answers keep it from reading: their
  // ends resume it.
  bool WaitsForItsOwnWork() const;
  bool HandleHttp();
  // Between HTTP requests, a place where established peers are read, taken
  // if one is free; under way past a read, its place given back.
  void KeepOrReturnHttpPlace();
  // After input was handled: whether a request was completed, and whether
  // bytes of an unfinished one are here; on the I/O thread.
  void NoteUnfinishedRequest(bool completed, bool unfinished);

  std::shared_ptr<ServerImpl> server_;
  const EndPoint peer_;
  Mode mode_ = Mode::kUnknown;
  std::unique_ptr<HttpSession> http_;
  std::atomic<bool> http_place_{false};  // KeepOrReturnHttpPlace; given back at the close
  std::atomic<int> calls_in_flight_{0};
  std::atomic<bool> frames_left_{false};  // HandleFrames stopped at the limit of calls
  int64_t requests_read_ = 0;  // frames or HTTP requests completed; I/O thread
  // Since when (monotonic ms) the peer owes a complete request; kNone while
  // it owes none (it rests between requests).
  static constexpr int64_t kNone = -1;
  std::atomic<int64_t> owed_since_ms_;
  std::atomic<int64_t> last_call_end_ms_{kNone};
  const int64_t opened_ms_;
  std::atomic<bool> completed_request_{false};  // one at least since it opened
  std::atomic<bool> mid_request_{false};        // bytes of an unfinished request are in
  // Bytes its unfinished request still lacks (FrameReader::Lacking; 1 for
  // HTTP, whose length is not known); written on the I/O thread.
  std::atomic<int64_t> lacking_{0};
  std::atomic<bool> lacking_known_{false};  // a frame's header is in: lacking_ is its body's
  // The pass's busy time (ReadPass::busy_ms) when it asked for the pass;
  // kNone once reading went on.
  std::atomic<int64_t> paused_at_pass_busy_ms_{kNone};
  std::atomic<int64_t> asked_at_ms_{kNone};  // CoarseMonotonicMs() then
  // Given the pass with what its peer could send waiting (PassGranted):
  // its time in line was the server's; until reading went on.
  std::atomic<bool> waited_on_the_server_{false};
  HeldBytes::Holding holding_;  // bytes unsent and of requests unanswered
  // Of them: what its answers unsent hold (OnUnsentChange), under the
  // writer's lock until the close, whose drop of them it tells.
  int64_t unsent_held_ = 0;
  // Of them: read, not yet cut into requests or answered (HTTP); I/O thread.
  int64_t buffered_held_ = 0;
  int64_t read_room_held_ = 0;  // the room of a read made on a newcomers' lane, until it is handled; I/O thread
  std::atomic<bool> waiting_for_room_{false};  // on the waiters' list
  std::mutex parked_mu_;
  std::vector<ServerCall*> parked_;  // under parked_mu_
  std::atomic<int> parked_count_{0};  // parked_.size(), and a call about to park
  // Calls waiting for room for their parse, first come first, with its
  // bytes (HoldParse); under parked_mu_.
  std::vector<std::pair<ServerCall*, int64_t>> parses_waiting_;
  std::atomic<int> parses_waiting_count_{0};  // parses_waiting_.size()
};

}  // namespace dovex::orvo::rpc::detail
