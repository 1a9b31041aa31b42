/*
 * Runs the local end of message streams that share a connection. Write is bounded by a window of
 * bytes the peer has not yet consumed; received messages wait in inbox_ until a worker hands them
 * to the handler in batches. HandleStreamFrame finds a frame's stream in the registry: DATA fills
 * the inbox, FEEDBACK reopens the window, CLOSE and RST end the stream. A stream starts as
 * kPending, is given its connection by Bind and becomes kConnected in Connect; it can close from
 * either state. mu_ guards the state, while write_mu_, taken before mu_, keeps messages and the
 * CLOSE in order.
 */
#include "rpc/detail/stream_impl.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <unordered_map>

#include "rpc/detail/clock.h"
#include "rpc/detail/connection.h"
#include "rpc/detail/log.h"
#include "rpc/detail/runtime.h"
#include "rpc/errors.h"
#include "rpc/flags.h"

namespace dovex::orvo::rpc::detail {

namespace {

// Larger messages go out in parts of this size (DATA frames with
// has_continuation), so that one message never needs one huge frame.
constexpr size_t kMaxDataPerFrame = 1 << 20;

// Holds a reference to each stream from NewStream until Unregister, so a stream stays alive and
// can be found by id even when nobody else keeps it.
struct Registry {
  std::mutex mu;
  std::unordered_map<StreamId, std::shared_ptr<Stream>> streams;
};

Registry& TheRegistry() {
  static auto* registry = new Registry();  // streams may outlive static destruction
  return *registry;
}

std::atomic<StreamId> g_next_stream_id{1};

void Unregister(StreamId id) {
  std::shared_ptr<Stream> gone;  // destroyed outside the lock
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  auto it = registry.streams.find(id);
  if (it == registry.streams.end()) return;
  gone = std::move(it->second);
  registry.streams.erase(it);
}

// A negative `from` leaves the source id out, so the receiver has no id to answer with. `consumed`
// matters for FEEDBACK frames only.
void WriteControl(Connection* conn, int64_t to, int64_t from, wire::FrameType type, int64_t consumed) {
  wire::StreamFrameMeta meta;
  meta.set_stream_id(to);
  if (from >= 0) meta.set_source_stream_id(from);
  meta.set_frame_type(type);
  if (type == wire::FRAME_TYPE_FEEDBACK) meta.mutable_feedback()->set_consumed_size(consumed);
  size_t size = 0;
  BlockRef frame = EncodeStreamFrame(meta, nullptr, 0, &size);
  conn->Write(std::move(frame), 0, size);
}

// Stops exceptions of the user's handler here, so that RunHandler goes on to its next step: after
// an on_closed that throws, the stream is still unregistered and running_ still cleared.
template <typename F>
void RunHandlerCall(StreamId id, const char* what, F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    RPC_LOG(error) << what << " of stream " << id << " threw: " << e.what();
  } catch (...) {
    RPC_LOG(error) << what << " of stream " << id << " threw a non-standard exception";
  }
}

}  // namespace

// Chooses the first window. With min_buf_size 64 and max_buf_size 256 it is 64, and OnFrame may
// double it to 128 and then 256; without a usable minimum it is 256 from the start. With
// max_buf_size <= 0 there is no limit, and Write and Wait ignore the window.
Stream::Stream(StreamId id, const StreamOptions& options)
    : id_(id), options_(options), assembler_(static_cast<size_t>(FLAGS_max_body_size)) {
  if (options_.max_buf_size <= 0) {
    window_ = 0;
  } else if (options_.min_buf_size > 0 && options_.min_buf_size < options_.max_buf_size) {
    window_ = options_.min_buf_size;
  } else {
    window_ = options_.max_buf_size;
  }
  timer_.owner = this;
  timer_.fire = &Stream::FireIdleTimer;
}

Stream::~Stream() = default;

// Asks for feedback only when our writes are bounded, as nothing else depends on what the peer has
// consumed.
void Stream::FillSettings(wire::StreamSettings* settings) const {
  settings->set_stream_id(static_cast<int64_t>(id_));
  settings->set_need_feedback(options_.max_buf_size > 0);
  settings->set_writable(true);
}

// Leaves the stream kPending, so writes go on queueing in unsent_ until Connect. False when the
// stream is closed, connected or bound already, or when the connection does not take it.
bool Stream::Bind(const std::shared_ptr<Connection>& conn, int64_t remote_id, bool remote_needs_feedback) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ != State::kPending || conn_) return false;
  }
  if (!conn->AttachStream(id_)) return false;
  // Should the connection have closed since, the stream is closed too, and
  // Connect finds it so.
  std::lock_guard<std::mutex> lock(mu_);
  conn_ = conn;
  remote_id_ = remote_id;
  remote_needs_feedback_ = remote_needs_feedback;
  return true;
}

// Holds write_mu_ to the end, so a concurrent Write waits until the queued messages are out and
// cannot overtake them. mu_ is released before anything is sent.
bool Stream::Connect(bool owns_connection) {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  std::vector<IOBuf> unsent;
  std::shared_ptr<Connection> conn;
  int64_t remote_id;
  int64_t consumed = 0;
  bool closed_first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = conn_;
    remote_id = remote_id_;
    if (state_ != State::kPending || !conn) {
      closed_first = true;
    } else {
      state_ = State::kConnected;
      owns_connection_ = owns_connection;
      unsent.swap(unsent_);
      // DeliverMessages sends feedback only once the stream is connected, so what it counted
      // earlier is reported here. Feedback carries a running total: should a newer, larger one
      // reach the peer first, OnFrame there ignores this one.
      if (remote_needs_feedback_) consumed = consumed_;
      last_activity_ms_ = MonotonicMs();
      ArmIdleTimerLocked();
    }
  }
  if (closed_first) {
    // Closed before it could connect: the peer's end must not wait.
    if (conn) WriteControl(conn.get(), remote_id, static_cast<int64_t>(id_), wire::FRAME_TYPE_RST, 0);
    return false;
  }
  for (const IOBuf& message : unsent) SendMessage(conn.get(), remote_id, message);
  // What was consumed before we could tell the writer.
  if (consumed > 0) WriteControl(conn.get(), remote_id, static_cast<int64_t>(id_), wire::FRAME_TYPE_FEEDBACK, consumed);
  return true;
}

// Unlike Close, does not take write_mu_, and so does not wait for a Write or Connect in progress.
// Closing a closed stream does nothing.
void Stream::CloseQuietly() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::kClosed) return;
    conn = MarkClosedLocked();
  }
  FinishClose(std::move(conn), -1);
}

// With closed_told_ set, RunHandler never reaches its closing step, so the registry entry and
// on_ended_ are dealt with here instead.
void Stream::Discard() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    state_ = State::kClosed;
    closed_told_ = true;  // nobody is told: the stream never existed for its owner
  }
  Unregister(id_);
  if (on_ended_) on_ended_();
}

bool Stream::Offerable() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_ == State::kPending && !conn_;
}

// A frame that names its source must name the end we were bound to: with remote_id_ 7, source 8 is
// refused. One without a source is matched by its connection alone.
bool Stream::BoundTo(const Connection* conn, const wire::StreamFrameMeta& meta) const {
  std::lock_guard<std::mutex> lock(mu_);
  return conn_.get() == conn &&
         (!meta.has_source_stream_id() || meta.source_stream_id() == remote_id_);
}

// Returns 0, EAGAIN when the window is full, or EINVAL when the stream is closed or its connection
// fails. The window is checked before the message is added, so one message may overrun it: with a
// window of 100 and 99 outstanding, 50 more bytes are accepted, and the next write gets EAGAIN at
// 149. Messages queued before Connect count too.
int Stream::Write(const IOBuf& message) {
  std::lock_guard<std::mutex> write_lock(write_mu_);
  std::shared_ptr<Connection> conn;
  int64_t remote_id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::kClosed) return EINVAL;
    if (options_.max_buf_size > 0 && produced_ - remote_consumed_ >= window_) {
      window_was_full_ = true;
      return EAGAIN;
    }
    produced_ += static_cast<int64_t>(message.size());
    if (state_ == State::kPending) {
      unsent_.push_back(message);
      return 0;
    }
    conn = conn_;
    remote_id = remote_id_;
  }
  const int rc = SendMessage(conn.get(), remote_id, message);
  if (rc == 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  produced_ -= static_cast<int64_t>(message.size());
  // Too much unwritten on the connection: as good as a full window. Any
  // other failure: the connection is closing, and the stream with it.
  return rc == EOVERCROWDED ? EAGAIN : EINVAL;
}

// The caller holds write_mu_: the receiver joins parts in order of arrival, so parts of two
// messages must not mix. 2.5 MiB go out as frames of 1, 1 and 0.5 MiB, the first two with
// has_continuation. The loop tests at its end so that an empty message still sends one frame.
int Stream::SendMessage(Connection* conn, int64_t remote_id, const IOBuf& message) {
  size_t offset = 0;
  do {
    const size_t part = std::min(kMaxDataPerFrame, message.size() - offset);
    wire::StreamFrameMeta meta;
    meta.set_stream_id(remote_id);
    meta.set_source_stream_id(static_cast<int64_t>(id_));
    meta.set_frame_type(wire::FRAME_TYPE_DATA);
    if (offset + part < message.size()) meta.set_has_continuation(true);
    size_t size = 0;
    BlockRef frame = EncodeStreamFrame(meta, message.data() + offset, part, &size);
    const int rc = conn->Write(std::move(frame), 0, size);
    if (rc != 0) return rc;
    offset += part;
  } while (offset < message.size());
  return 0;
}

// due_time is an absolute time on the system clock; null waits without limit. A return of 0
// reserves nothing: another writer may fill the window first, so Write can still return EAGAIN.
int Stream::Wait(const timespec* due_time) {
  std::unique_lock<std::mutex> lock(mu_);
  auto room = [&] {
    return state_ == State::kClosed || options_.max_buf_size <= 0 || produced_ - remote_consumed_ < window_;
  };
  if (due_time == nullptr) {
    writable_.wait(lock, room);
  } else {
    const auto due = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(due_time->tv_sec) + std::chrono::nanoseconds(due_time->tv_nsec)));
    if (!writable_.wait_until(lock, due, room)) return ETIMEDOUT;
  }
  return state_ == State::kClosed ? EINVAL : 0;
}

int Stream::Close() {
  std::lock_guard<std::mutex> write_lock(write_mu_);  // the CLOSE follows our data
  std::shared_ptr<Connection> conn;
  int64_t tell_peer = -1;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::kClosed) return EINVAL;
    // A stream still pending tells the peer nothing here; if it is bound, Connect finds it closed
    // and sends an RST.
    if (state_ == State::kConnected) tell_peer = remote_id_;
    conn = MarkClosedLocked();
  }
  FinishClose(std::move(conn), tell_peer);
  return 0;
}

// Messages already in inbox_ stay and are delivered before on_closed, while unsent ones are
// dropped. conn_ stays set as well, since Connect needs it to reset the peer's end.
std::shared_ptr<Connection> Stream::MarkClosedLocked() {
  state_ = State::kClosed;
  idle_due_ = false;
  unsent_.clear();
  writable_.notify_all();
  ScheduleLocked();  // on_closed, after what was received
  return conn_;
}

// Called without mu_, after MarkClosedLocked. `tell_peer` is the remote id to send a CLOSE to, or
// negative for none.
void Stream::FinishClose(std::shared_ptr<Connection> conn, int64_t tell_peer) {
  std::shared_ptr<Stream> timer_ref;  // released outside the lock
  bool owns_connection;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // When Cancel fails, timer_ref_ is left for FireIdleTimer to take. Dropping a last reference
    // under the lock would destroy the mutex while it is held.
    if (timer_ref_ && Runtime::Get().timers().Cancel(&timer_)) timer_ref = std::move(timer_ref_);
    owns_connection = owns_connection_;
  }
  if (!conn) return;
  // The CLOSE must be written before CloseAfterWrites, or it would come too late for the
  // connection's last writes.
  if (tell_peer >= 0) WriteControl(conn.get(), tell_peer, static_cast<int64_t>(id_), wire::FRAME_TYPE_CLOSE, 0);
  conn->DetachStream(id_);
  if (owns_connection) conn->CloseAfterWrites();
}

void Stream::OnFrame(const wire::StreamFrameMeta& meta, const char* data, size_t size) {
  switch (meta.frame_type()) {
    case wire::FRAME_TYPE_DATA:
      OnData(data, size, meta.has_continuation());
      break;
    case wire::FRAME_TYPE_FEEDBACK: {
      std::lock_guard<std::mutex> lock(mu_);
      // Capped at what we produced, so a peer that claims more cannot make the outstanding count
      // negative and so widen the window. Totals no higher than the last one are ignored.
      const int64_t consumed = std::min(meta.feedback().consumed_size(), produced_);
      if (consumed > remote_consumed_) {
        remote_consumed_ = consumed;
        // A reader that keeps up with a full window earns a larger one.
        if (window_was_full_ && window_ < options_.max_buf_size) {
          // With a maximum of 100, a window of 64 grows to 100, not 128.
          window_ = std::min<int64_t>(2 * window_, options_.max_buf_size);
        }
        window_was_full_ = false;
        writable_.notify_all();
      }
      break;
    }
    case wire::FRAME_TYPE_CLOSE:
    case wire::FRAME_TYPE_RST:
      CloseQuietly();  // the peer's end is gone: nothing to tell it
      break;
    default:
      RPC_LOG(warning) << "stream " << id_ << " got a frame of unknown type " << int(meta.frame_type());
      break;
  }
}

// Queues a message once its last part is in. Both a message too long to assemble and an inbox
// grown past max_body_size reset the stream: the peer gets an RST, and our end closes.
void Stream::OnData(const char* data, size_t size, bool continuation) {
  std::string message;
  // Only the connection's I/O thread adds to the assembler.
  const MessageAssembler::Result result = assembler_.Add(data, size, continuation, &message);
  if (result == MessageAssembler::Result::kPartial) return;
  bool reset = result == MessageAssembler::Result::kTooLong;
  if (!reset) {
    std::lock_guard<std::mutex> lock(mu_);
    if (state_ == State::kClosed) return;
    inbox_bytes_ += static_cast<int64_t>(message.size());
    inbox_.emplace_back(std::move(message));
    // A writer that keeps to its window never gets here.
    reset = inbox_bytes_ > FLAGS_max_body_size;
    if (!reset) ScheduleLocked();
  }
  if (reset) {
    RPC_LOG(warning) << "resetting stream " << id_ << ": its peer sent more than max_body_size that was "
                     << "not consumed";
    std::shared_ptr<Connection> conn;
    int64_t remote_id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // mu_ was released since the check above, so another thread may have closed the stream
      // meanwhile.
      if (state_ == State::kClosed) return;
      remote_id = remote_id_;
      conn = MarkClosedLocked();
    }
    if (conn) WriteControl(conn.get(), remote_id, static_cast<int64_t>(id_), wire::FRAME_TYPE_RST, 0);
    FinishClose(std::move(conn), -1);
  }
}

// Submits a RunHandler unless one is active already. running_ thus keeps the handler's calls one
// at a time and in order. The task owns a heap-allocated reference, which keeps the stream alive
// until RunHandler ends.
void Stream::ScheduleLocked() {
  if (running_) return;
  const bool work = !inbox_.empty() || idle_due_ || (state_ == State::kClosed && !closed_told_);
  if (!work) return;
  running_ = true;
  Runtime::Get().workers().Submit(&Stream::RunHandler, new std::shared_ptr<Stream>(shared_from_this()));
}

// Takes one step per round: messages first, then a due idle timeout, then the close, so on_closed
// comes after all that was received. mu_ is not held during the handler's calls, so a handler may
// write to or close its own stream.
void Stream::RunHandler(void* arg) {
  std::unique_ptr<std::shared_ptr<Stream>> holder(static_cast<std::shared_ptr<Stream>*>(arg));
  Stream* self = holder->get();
  StreamInputHandler* handler = self->options_.handler;
  const size_t batch_limit = std::max<size_t>(1, self->options_.messages_in_batch);
  std::vector<IOBuf> batch;
  for (;;) {
    enum class What { kMessages, kIdle, kClosed } what;
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (!self->inbox_.empty()) {
        // With five messages queued and a limit of 2, the rounds take 2, 2 and 1. A
        // messages_in_batch of 0 counts as 1, or no round would make progress.
        const size_t n = std::min(batch_limit, self->inbox_.size());
        for (size_t i = 0; i < n; ++i) {
          self->inbox_bytes_ -= static_cast<int64_t>(self->inbox_.front().size());
          batch.push_back(std::move(self->inbox_.front()));
          self->inbox_.pop_front();
        }
        what = What::kMessages;
      } else if (self->idle_due_) {
        self->idle_due_ = false;
        what = What::kIdle;
      } else if (self->state_ == State::kClosed && !self->closed_told_) {
        self->closed_told_ = true;
        what = What::kClosed;
      } else {
        // Cleared under the same lock that found no work: a message added later sees running_
        // false and submits a new run, so none is left waiting.
        self->running_ = false;
        self->ArmIdleTimerLocked();
        return;
      }
    }
    switch (what) {
      case What::kMessages:
        self->DeliverMessages(&batch);
        break;
      case What::kIdle: {
        if (handler != nullptr) {
          RunHandlerCall(self->id_, "on_idle_timeout", [&] { handler->on_idle_timeout(self->id_); });
        }
        std::lock_guard<std::mutex> lock(self->mu_);
        // Counts the next idle period from the return of on_idle_timeout, not from the last
        // message.
        self->last_activity_ms_ = MonotonicMs();
        break;
      }
      case What::kClosed:
        if (handler != nullptr) RunHandlerCall(self->id_, "on_closed", [&] { handler->on_closed(self->id_); });
        // Only after on_closed, so that the handler can still look the stream up by its id.
        // `holder` keeps the object alive for the lines below.
        Unregister(self->id_);
        if (self->on_ended_) self->on_ended_();
        {
          std::lock_guard<std::mutex> lock(self->mu_);
          self->running_ = false;
        }
        return;
    }
  }
}

// Without a handler the messages are dropped but still count as consumed, so the writer is not
// held up. The pointers given to the handler are good only during the call, as the batch is
// cleared after it.
void Stream::DeliverMessages(std::vector<IOBuf>* batch) {
  int64_t bytes = 0;
  // Summed before the call, because the handler gets mutable messages and may change their sizes.
  for (const IOBuf& message : *batch) bytes += static_cast<int64_t>(message.size());
  if (StreamInputHandler* handler = options_.handler) {
    std::vector<IOBuf*> pointers;
    pointers.reserve(batch->size());
    for (IOBuf& message : *batch) pointers.push_back(&message);
    RunHandlerCall(id_, "on_received_messages",
                   [&] { handler->on_received_messages(id_, pointers.data(), pointers.size()); });
  }
  batch->clear();
  std::shared_ptr<Connection> conn;
  int64_t remote_id = -1;
  int64_t consumed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    consumed_ += bytes;
    consumed = consumed_;
    last_activity_ms_ = MonotonicMs();
    if (state_ == State::kConnected && remote_needs_feedback_) {
      conn = conn_;
      remote_id = remote_id_;
    }
  }
  if (conn) WriteControl(conn.get(), remote_id, static_cast<int64_t>(id_), wire::FRAME_TYPE_FEEDBACK, consumed);
}

// timer_ref_ both marks the timer as armed and keeps the stream alive until it fires or is
// cancelled. With a timeout of 1,000 ms and the last activity 300 ms ago, it waits 700 ms.
void Stream::ArmIdleTimerLocked() {
  if (options_.idle_timeout_ms <= 0 || state_ != State::kConnected || timer_ref_) return;
  timer_ref_ = shared_from_this();
  const int64_t wait_ms = std::max<int64_t>(0, last_activity_ms_ + options_.idle_timeout_ms - MonotonicMs());
  Runtime::Get().timers().Schedule(&timer_, std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms));
}

// Activity does not move a timer already set; the elapsed time is checked here instead, and the
// timer is armed again for the rest when messages came meanwhile.
void Stream::FireIdleTimer(TimerNode* node) {
  Stream* self = static_cast<IdleTimer*>(node)->owner;
  std::shared_ptr<Stream> ref;  // released after the lock
  std::lock_guard<std::mutex> lock(self->mu_);
  ref = std::move(self->timer_ref_);
  // A running handler arms the timer again when it is done.
  if (self->state_ != State::kConnected || self->running_) return;
  if (MonotonicMs() - self->last_activity_ms_ >= self->options_.idle_timeout_ms) {
    self->idle_due_ = true;
    self->ScheduleLocked();
  } else {
    self->ArmIdleTimerLocked();
  }
}

std::shared_ptr<Stream> NewStream(const StreamOptions& options) {
  // Relaxed order is enough, as the ids need only be unique.
  const StreamId id = g_next_stream_id.fetch_add(1, std::memory_order_relaxed);
  auto stream = std::make_shared<Stream>(id, options);
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  registry.streams.emplace(id, stream);
  return stream;
}

std::shared_ptr<Stream> FindStream(StreamId id) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  auto it = registry.streams.find(id);
  return it == registry.streams.end() ? nullptr : it->second;
}

// False only when the frame does not parse. A frame for an unknown or foreign stream is no error
// of the connection: it is dropped, and its sender's end is reset if the frame names it.
bool HandleStreamFrame(Connection* conn, const Frame& frame, std::string* why) {
  wire::StreamFrameMeta meta;
  const char* data = nullptr;
  size_t size = 0;
  if (!ParseStreamFrame(frame, &meta, &data, &size, why)) return false;
  std::shared_ptr<Stream> stream = FindStream(static_cast<StreamId>(meta.stream_id()));
  // Frames reach only a stream of this connection, from its own peer.
  if (!stream || !stream->BoundTo(conn, meta)) {
    // An RST is never answered, or two ends could go on resetting each other.
    if (meta.frame_type() != wire::FRAME_TYPE_RST && meta.has_source_stream_id()) {
      ResetRemoteStream(conn, meta.source_stream_id());
    }
    return true;
  }
  stream->OnFrame(meta, data, size);
  return true;
}

void ResetRemoteStream(Connection* conn, int64_t remote_id) {
  WriteControl(conn, remote_id, -1, wire::FRAME_TYPE_RST, 0);
}

// Works from ids, so streams that ended meanwhile are simply skipped. The registry's lock is not
// held while a stream closes.
void CloseStreamsOfConnection(const std::vector<StreamId>& ids) {
  for (StreamId id : ids) {
    if (std::shared_ptr<Stream> stream = FindStream(id)) stream->CloseQuietly();
  }
}

}  // namespace dovex::orvo::rpc::detail
