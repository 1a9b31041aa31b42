#include "rpc/detail/server_connection.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "rpc/detail/clock.h"
#include "rpc/detail/http_session.h"
#include "rpc/detail/runtime.h"
#include "rpc/detail/server_call.h"
#include "rpc/detail/server_impl.h"
#include "rpc/detail/stream_impl.h"
#include "rpc/errors.h"
#include "rpc/flags.h"

namespace dovex::orvo::rpc::detail {

ServerConnection::ServerConnection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
                                   std::shared_ptr<ServerImpl> server, const EndPoint& peer)
    : Connection(io, std::move(socket), LaneKind::kNewcomers),
      server_(std::move(server)),
      peer_(peer),
      owed_since_ms_(CoarseMonotonicMs()),
      opened_ms_(owed_since_ms_.load()),
      holding_(server_->held_bytes(), peer.ip) {}

// What it held (answers dropped at the close) goes with it (holding_), and
// its descriptor.
ServerConnection::~ServerConnection() { server_->ConnectionObjectGone(); }

void ServerConnection::WaitForRoom() {
  if (closed() || waiting_for_room_.exchange(true)) return;
  server_->held_bytes().AddWaiter(std::static_pointer_cast<ServerConnection>(shared_from_this()));
}

size_t ServerConnection::ReadRoom(size_t room) {
  // Established peers read a buffer at a time, small frames only.
  if (lane() != LaneKind::kNewcomers) return room;
  // Where crowds are read, what waits in the socket, a small call's worth
  // at least, held from now until the read is handled: the reads of a
  // crowd, made at once and handled one after another, count against the
  // bounds before their bytes are cut, and one waiting for its bytes takes
  // no more when they come, whatever came to others meanwhile.
  room = std::min<size_t>(room, std::max(InputWaitingBytes(), HeldBytes::Holding::kLeastRoom));
  if (MustWait()) {
    Hold(int64_t(room));
  } else {
    room = holding_.HoldRoom(room, WithShare());
  }
  read_room_held_ = int64_t(room);
  return room;
}

void ServerConnection::OnReadingPaused() {
  // Paused for its own calls or answers: their ends ask it to read on.
  if (WaitsForItsOwnWork()) return;
  // Else for room, which drains on other threads: on the waiters' list
  // whatever it finds now, as a look that finds room gone by the time it
  // pauses, or room back by the time it looks here, is owed no other wake.
  WaitForRoom();
  if (!MustWait()) return;
  holding_.Settle();
  AskForThePassIfReady();
}

bool ServerConnection::HoldsThePass() const { return server_->read_pass().HeldBy(this); }

ServerConnection::Readiness ServerConnection::ReadinessForThePass() const {
  if (!NeedsThePass()) return Readiness::kNotReady;
  if (NeedsThePassToParse()) return Readiness::kCanFinish;
  const int64_t waiting = InputWaitingBytes();
  if (waiting >= lacking_bytes()) return Readiness::kCanFinish;
  if (SentWhatItCould(waiting)) return Readiness::kSentWhatItCould;
  const int64_t lacking = lacking_.load(std::memory_order_relaxed);  // 1 for HTTP
  return waiting >= std::min(lacking, ReadPass::kReadyBytes) ? Readiness::kReady : Readiness::kNotReady;
}

bool ServerConnection::WaitsOnTheServer() const {
  const ServerConnection* holder = server_->read_pass().holder_id();
  return holder != nullptr && holder != this && NeedsThePass() && PeerSentWhatItCould();
}

bool ServerConnection::SentWhatItCould(int64_t waiting) const {
  // A peer whose sends block leaves the buffer nearly full (86% of it on
  // loopback, measured).
  return waiting >= lacking_bytes() || waiting >= 3 * InputBufferBytes() / 4;
}

void ServerConnection::PassGranted() {
  if (calls_in_flight_.load() - parked_count_.load() > 0) {
    // Given to parse: its request is whole, and the pass is left once its
    // calls are served.
    server_->read_pass().NoteWhole(this, CoarseMonotonicMs());
    ServeParked();
    LeaveThePassOnceServed();
    return;
  }
  if (PeerSentWhatItCould()) waited_on_the_server_.store(true, std::memory_order_relaxed);
  ResumeReading();
}

void ServerConnection::AskForThePassIfReady() {
  if (HoldsThePass() || !ReadyForThePass()) return;
  ReadPass& pass = server_->read_pass();
  const int64_t now_ms = CoarseMonotonicMs();
  int64_t none = kNone;
  if (paused_at_pass_busy_ms_.compare_exchange_strong(none, pass.busy_ms(now_ms), std::memory_order_relaxed)) {
    asked_at_ms_.store(now_ms, std::memory_order_relaxed);
  }
  pass.Ask(std::static_pointer_cast<ServerConnection>(shared_from_this()), now_ms);
}

void ServerConnection::NotePassProgress(bool completed) {
  if (!HoldsThePass()) return;
  ReadPass& pass = server_->read_pass();
  const int64_t now_ms = CoarseMonotonicMs();
  if (!completed) {
    pass.NoteRead(this, bytes_read(), InputWaitsInSocket(), now_ms);
    return;
  }
  pass.NoteWhole(this, now_ms);
  LeaveThePassOnceServed();
}

void ServerConnection::LeaveThePassOnceServed() {
  if (!HoldsThePass()) return;
  // The last call's end and its answer's last bytes, on two threads, each
  // see the other's.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (calls_in_flight_.load() == 0 && unwritten_bytes() == 0) {
    server_->read_pass().LeaveIfWhole(this, CoarseMonotonicMs());
  }
}

void ServerConnection::OnUnsentChange(int64_t delta) {
  // Unsent answers are dropped at the close, and leave the held bytes then
  // (OnClosed), not once the connection is torn down: the pass's next
  // holder may read a request past the bounds meanwhile.
  if (closed()) return;
  unsent_held_ += delta;
  Hold(delta);
  // Told under the writer's lock: the pass is left from the I/O thread.
  if (delta < 0 && unwritten_bytes() == 0 && HoldsThePass()) Post([this] { LeaveThePassOnceServed(); });
}

void ServerConnection::DiscountWaitForThePass() {
  const int64_t paused_at = paused_at_pass_busy_ms_.load(std::memory_order_relaxed);
  if (paused_at == kNone) return;
  const bool on_the_server = waited_on_the_server_.exchange(false, std::memory_order_relaxed);
  const int64_t owed_since = owed_since_ms_.load(std::memory_order_relaxed);
  if (owed_since != kNone) {
    const int64_t now_ms = CoarseMonotonicMs();
    const int64_t since = std::max(owed_since, last_call_end_ms_.load(std::memory_order_relaxed));
    // Given the pass with what its peer could send waiting: all its time
    // in line was the server's.
    const int64_t waited = on_the_server
                               ? now_ms - std::max(since, asked_at_ms_.load(std::memory_order_relaxed))
                               : std::min(server_->read_pass().busy_ms(now_ms) - paused_at, now_ms - since);
    if (waited > 0) owed_since_ms_.store(since + waited, std::memory_order_relaxed);
  }
  // After the clock moved: a sweep meanwhile sees the wait counted twice,
  // never not at all.
  paused_at_pass_busy_ms_.store(kNone, std::memory_order_relaxed);
}

bool ServerConnection::ParkWhileWaiting(ServerCall* call) {
  {
    std::lock_guard<std::mutex> lock(parked_mu_);
    if (closed() || !MustWait()) return false;
    // Counted parked before its other calls are looked at: a call that
    // finishes meanwhile sees it (CallFinished), or it sees that call gone.
    parked_count_.fetch_add(1);
    if (NothingUnderway()) {
      parked_count_.fetch_sub(1);
      return false;
    }
    parked_.push_back(call);
  }
  WaitForRoom();
  return true;
}

void ServerConnection::LookAgain() {
  // Taken off the list (Wake): whoever must wait from here asks again.
  waiting_for_room_.store(false);
  if (reading_paused() && MustWait()) {
    WaitForRoom();
    AskForThePassIfReady();
  }
  ResumeReading();
  ServeParked();
}

void ServerConnection::ServeParked() {
  std::vector<ServerCall*> calls;
  bool parses_wait = false;
  {
    std::lock_guard<std::mutex> lock(parked_mu_);
    if (!parked_.empty()) {
      if (closed() || !MustWait()) {
        calls.swap(parked_);
      } else if (NothingUnderway()) {
        // The first goes on alone; the others wait for it.
        calls.push_back(parked_.front());
        parked_.erase(parked_.begin());
      }
      parked_count_.fetch_sub(int(calls.size()));
      if (!parked_.empty()) WaitForRoom();
    }
    // Parses waiting for room go on in the order they came, while they may;
    // those left look again as bytes drain, and ask for the pass once
    // nothing else of their connection is under way.
    while (!parses_waiting_.empty() && TakeParseRoomLocked(parses_waiting_.front().second, RunningCalls())) {
      calls.push_back(parses_waiting_.front().first);
      parses_waiting_.erase(parses_waiting_.begin());
      parses_waiting_count_.fetch_sub(1);
    }
    parses_wait = !parses_waiting_.empty();
    if (parses_wait) WaitForRoom();
  }
  WorkerPool& workers = Runtime::Get().workers();
  for (ServerCall* call : calls) workers.Submit(&ServerCall::Process, call);
  if (parses_wait) AskForThePassIfReady();
}

bool ServerConnection::HoldParse(ServerCall* call, int64_t parsed) {
  if (parsed <= HeldBytes::Holding::kLeastRoom) {
    Hold(parsed);
    return true;
  }
  std::shared_ptr<Connection> self;
  {
    std::lock_guard<std::mutex> lock(parked_mu_);
    // Itself among the calls running.
    if (parses_waiting_.empty() && TakeParseRoomLocked(parsed, RunningCalls() - 1)) return true;
    parses_waiting_.emplace_back(call, parsed);
    parses_waiting_count_.fetch_add(1);
    // Once kept, the call may end on another thread and let go of the
    // connection.
    self = shared_from_this();
  }
  // Room back meanwhile lets it go here.
  ServeParked();
  return false;
}

bool ServerConnection::TakeParseRoomLocked(int64_t parsed, int others_running) {
  if (closed() || (HoldsThePass() && others_running <= 0)) {
    Hold(parsed);
    return true;
  }
  return holding_.HoldIfRoom(parsed, WithShare());
}

void ServerConnection::CallFinished(int64_t held_bytes, std::atomic<int>* lane_calls) {
  Hold(-held_bytes);
  last_call_end_ms_.store(CoarseMonotonicMs(), std::memory_order_relaxed);
  lane_calls->fetch_sub(1, std::memory_order_relaxed);
  if (calls_in_flight_.fetch_sub(1) == 1) LeaveThePassOnceServed();
  if (parked_count_.load() > 0 || parses_waiting_count_.load() > 0) ServeParked();
  ResumeReading();
}

int64_t ServerConnection::OwedForMs(int64_t now_ms) const {
  const int64_t owed_since = owed_since_ms_.load(std::memory_order_relaxed);
  if (owed_since == kNone) return -1;
  int64_t since = std::max(owed_since, last_call_end_ms_.load(std::memory_order_relaxed));
  const int64_t paused_at = paused_at_pass_busy_ms_.load(std::memory_order_relaxed);
  if (paused_at != kNone) since += std::max<int64_t>(0, server_->read_pass().busy_ms(now_ms) - paused_at);
  return std::max<int64_t>(0, now_ms - since);
}

ReadPass::Owed ServerConnection::OwedToThePass(int64_t now_ms, int64_t limit_ms) const {
  ReadPass::Owed owed;
  const int64_t owed_for = OwedForMs(now_ms);
  const int64_t lacking = lacking_bytes();
  if (limit_ms <= 0 || owed_for < 0 || lacking == kLackingUnknown) return owed;
  owed.lacking = lacking;
  owed.ms_left = limit_ms - owed_for;
  return owed;
}

int64_t ServerConnection::OverdueMs(int64_t now_ms, int64_t limit_ms) const {
  if (calls_in_flight() > 0) return -1;
  // Reading paused for its own answers is not the peer owing bytes; paused
  // for what others hold with it, an unfinished request may wait for ever.
  if (reading_paused() && !(unwritten_bytes() == 0 && MustWait())) return -1;
  const int64_t owed_for = OwedForMs(now_ms);
  if (owed_for < 0) return -1;
  const int64_t overdue = owed_for - limit_ms;
  // Read on, with the peer's bytes waiting in the socket: the server is
  // behind, not the peer (a busy machine, many large requests at once).
  if (overdue < 0 || (!reading_paused() && InputWaitsInSocket())) return -1;
  if (reading_paused() && WaitsOnTheServer()) return -1;
  return overdue;
}

void ServerConnection::CloseIfStillOverdue(int64_t limit_ms, std::string reason) {
  // Twice through the thread's queue: a read begun in a handler completes
  // through a queue of that thread's own, which joins the lane's queue only
  // once the handler ended, after anything posted meanwhile.
  Post([this, limit_ms, reason = std::move(reason)]() mutable {
    Post([this, limit_ms, reason = std::move(reason)] {
      if (closed() || OverdueMs(CoarseMonotonicMs(), limit_ms) < 0) return;
      Close(ECLOSE, reason);
      server_->OverdueClosed(remote_side());
    });
  });
}

ServerConnection::Standing ServerConnection::standing(int64_t now_ms, bool a_lighter_peer) const {
  const bool quiet = !closed() && calls_in_flight() == 0 && unwritten_bytes() == 0 && !carries_streams();
  const bool never_completed = !completed_request_.load(std::memory_order_relaxed);
  const bool mid_request = mid_request_.load(std::memory_order_relaxed);
  Standing standing;
  standing.mid_request = mid_request;
  standing.since_ms = last_active_ms();
  if (!quiet) return standing;
  if (never_completed && (!mid_request || a_lighter_peer)) {
    standing.yield = Yield::kNeverCompleted;
    standing.since_ms = opened_ms_;
  } else if (!mid_request) {
    standing.yield = Yield::kRested;
  } else if (a_lighter_peer && now_ms - standing.since_ms >= kStalledMs) {
    standing.yield = Yield::kStalled;
  }
  return standing;
}

void ServerConnection::GiveWay(std::string reason, bool a_lighter_peer) {
  // On the I/O thread no new request of it can start between the look and
  // the close.
  Post([this, reason = std::move(reason), a_lighter_peer] {
    if (closed()) return;
    if (standing(CoarseMonotonicMs(), a_lighter_peer).yield == Yield::kNo) {
      server_->KeepConnection(this);
      return;
    }
    Close(ECLOSE, reason);
  });
}

void ServerConnection::NoteUnfinishedRequest(bool completed, bool unfinished) {
  if (completed) completed_request_.store(true, std::memory_order_relaxed);
  lacking_.store(mode_ == Mode::kRpc ? int64_t(reader_.Lacking()) : 1, std::memory_order_relaxed);
  lacking_known_.store(mode_ == Mode::kRpc && reader_.size() >= kFrameHeaderSize, std::memory_order_relaxed);
  mid_request_.store(unfinished, std::memory_order_relaxed);
  NotePassProgress(completed);
  // A request cut short by a complete one began with the bytes just read.
  if (completed) {
    owed_since_ms_.store(unfinished ? CoarseMonotonicMs() : kNone, std::memory_order_relaxed);
  } else if (unfinished && owed_since_ms_.load(std::memory_order_relaxed) == kNone) {
    owed_since_ms_.store(CoarseMonotonicMs(), std::memory_order_relaxed);
  }
}

bool ServerConnection::HandleInput() {
  // The room of the read just made gives way to what it brought (below).
  Hold(-std::exchange(read_room_held_, 0));
  DiscountWaitForThePass();
  const int64_t before = requests_read_;
  const bool go_on = HandleRequests();
  const bool unfinished = reader_.size() > 0 || (http_ != nullptr && http_->mid_request());
  NoteUnfinishedRequest(requests_read_ != before, unfinished);
  // The bytes read but not yet cut into requests (a large frame arriving,
  // an HTTP body the parser took) are held as well, so a peer cannot park
  // a request of the size bound on each of its connections.
  const int64_t buffered = int64_t(reader_.size()) + (http_ != nullptr ? int64_t(http_->held_bytes()) : 0);
  Hold(buffered - buffered_held_);
  buffered_held_ = buffered;
  return go_on;
}

LaneKind ServerConnection::LaneWanted() const {
  if (requests_read_ == 0) return LaneKind::kNewcomers;
  if (mode_ != Mode::kRpc) {
    return http_place_.load(std::memory_order_relaxed) ? LaneKind::kEstablished : LaneKind::kNewcomers;
  }
  return reader_.FrameUnderwayOver(kEstablishedFrameBytes) ? LaneKind::kNewcomers : LaneKind::kEstablished;
}

bool ServerConnection::HandleRequests() {
  if (mode_ == Mode::kUnknown) {
    const size_t n = std::min(reader_.size(), sizeof(kRpcMagic));
    if (StartsLikeAFrame(reader_.data(), n)) {
      if (n < sizeof(kRpcMagic)) return true;  // too few bytes to tell
      mode_ = Mode::kRpc;
    } else if (n < 4) {
      return true;
    } else if (LooksLikeHttp(reader_.data(), reader_.size())) {
      mode_ = Mode::kHttp;
      http_ = std::make_unique<HttpSession>(server_.get());
    } else {
      CloseOnBadInput(EREQUEST, "bytes of neither the binary protocol nor HTTP");
      return false;
    }
  }
  return mode_ == Mode::kRpc ? HandleFrames() : HandleHttp();
}

void ServerConnection::TrackAcceptedStream(Stream* stream) {
  server_->StreamAccepted();
  stream->SetOnEnded([server = server_] { server->StreamEnded(); });
}

bool ServerConnection::TooManyCalls(int starting) const {
  return calls_in_flight_.load(std::memory_order_relaxed) + starting >= FLAGS_max_calls_in_flight_per_connection;
}

bool ServerConnection::WaitsForItsOwnWork() const {
  return TooManyCalls() || unwritten_bytes() > FLAGS_socket_max_unwritten_bytes / 2;
}

bool ServerConnection::ShouldPauseReading() const {
  return WaitsForItsOwnWork() || (MustWait() && !ReadsPastTheBounds());
}

bool ServerConnection::HandleFrames() {
  thread_local std::vector<WorkerPool::Task> tasks;
  tasks.clear();
  int64_t starting_bytes = 0;  // what the calls cut here hold
  std::atomic<int>* lane_calls = LaneCallsCounter();
  // Frames beyond the limit of calls stay buffered until calls finish.
  for (;;) {
    const int starting = int(tasks.size());
    frames_left_ = TooManyCalls(starting) || CallMustWait(starting_bytes, starting);
    if (frames_left_) break;
    Frame frame;
    if (!NextFrame(EREQUEST, &frame)) break;
    ++requests_read_;
    if (frame.stream) {
      std::string why;
      if (HandleStreamFrame(this, frame, &why)) continue;
      CloseOnBadInput(EREQUEST, why);
      break;
    }
    auto self = std::static_pointer_cast<ServerConnection>(shared_from_this());
    auto* call = new ServerCall(std::move(self), std::move(frame), lane_calls);
    starting_bytes += call->request_bytes();
    tasks.push_back(WorkerPool::Task{&ServerCall::Process, call});
  }
  // They are counted and held all at once, before they go.
  if (!tasks.empty()) {
    Hold(starting_bytes);
    calls_in_flight_.fetch_add(int(tasks.size()));
    lane_calls->fetch_add(int(tasks.size()), std::memory_order_relaxed);
  }
  // The one call of the lane (none other in flight) is served here, unless
  // a worker spins for work already: handing it on would cost a wake-up
  // that is most of a small call's time. The lane makes sure a handler that
  // blocks does not stop the other connections of this I/O thread. With
  // several calls in flight, this thread keeps to reading and the calls go
  // to the workers, to run side by side. Frames cut before a bad one are
  // still served; their answers are dropped if the connection is closed by
  // then.
  WorkerPool& workers = Runtime::Get().workers();
  if (tasks.size() == 1 && LaneCalls() == 1 && !workers.HasSpinner()) {
    RunInPlace(tasks.front().fn, tasks.front().arg);
    tasks.clear();
    return !closed();
  }
  workers.SubmitBatch(tasks.data(), tasks.size());
  tasks.clear();
  return !closed();
}

bool ServerConnection::HandleHttp() {
  // One request a turn: the pages are rendered on this thread, so pipelined
  // requests take turns with the other connections of the thread, and are
  // answered only while the answers before them do not make the connection
  // wait.
  frames_left_ = false;
  if (reader_.size() > 0) {
    std::string out;
    bool close = false;
    const size_t used = http_->Feed(reader_.data(), reader_.size(), &out, &close);
    reader_.Consume(used);
    if (!out.empty()) {
      ++requests_read_;  // every complete request is answered
      BlockRef block(Block::Create(out.size()));
      std::memcpy(block->data(), out.data(), out.size());
      Write(std::move(block), 0, out.size());
    }
    if (close) {
      CloseAfterWrites();
      return false;
    }
    frames_left_ = !out.empty() && reader_.size() > 0;  // more may be complete
  }
  KeepOrReturnHttpPlace();
  return true;
}

void ServerConnection::KeepOrReturnHttpPlace() {
  const bool between_requests = requests_read_ > 0 && reader_.size() == 0 && !http_->mid_request();
  if (between_requests == http_place_.load(std::memory_order_relaxed)) return;
  if (!between_requests) {
    if (http_place_.exchange(false)) server_->ReturnEstablishedHttpPlace();
  } else if (server_->TakeEstablishedHttpPlace()) {
    http_place_.store(true);
    // Closed meanwhile from another thread: given back here or by OnClosed.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (closed() && http_place_.exchange(false)) server_->ReturnEstablishedHttpPlace();
  }
}

void ServerConnection::OnClosed(int error, const std::string& reason) {
  // After the close dropped the answers under the writer's lock, which
  // every OnUnsentChange before it held.
  Hold(-std::exchange(unsent_held_, 0));
  if (http_place_.exchange(false)) server_->ReturnEstablishedHttpPlace();
  server_->read_pass().Leave(this, CoarseMonotonicMs());
  server_->RemoveConnection(this);
  ServeParked();  // they end as the calls of a closed connection do
}

}  // namespace dovex::orvo::rpc::detail
