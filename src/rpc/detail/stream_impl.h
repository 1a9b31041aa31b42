#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rpc/detail/frame_reader.h"
#include "rpc/detail/stream_frame.h"
#include "rpc/detail/timer_thread.h"
#include "rpc/stream.h"
#include "rpc_meta.pb.h"

namespace dovex::orvo::rpc::detail {

class Connection;

// One end of a stream.
//
// States: pending (created or accepted, not yet connected), connected (to a
// connection and the peer's stream id), closed. Writes made while pending
// wait and go out when it connects. The handler's calls run one at a time
// on the workers, in the order things arrived; on_closed comes last, once.
// A stream is registered under its id from creation until on_closed ran.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(StreamId id, const StreamOptions& options);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  StreamId id() const { return id_; }
  // What to tell the peer about this end, in the meta of the call or answer.
  void FillSettings(wire::StreamSettings* settings) const;

  // Ties the pending stream to `conn` (whose close closes it) and to the
  // peer's stream `remote_id`. False, with nothing changed, when the
  // connection is closed already or the stream is bound or closed. A client binds when the answer
  // arrives, a server when it accepts.
  bool Bind(const std::shared_ptr<Connection>& conn, int64_t remote_id, bool remote_needs_feedback);
  // Connects the bound stream: sends what was written meanwhile and starts
  // the idle time-out. `owns_connection`: the connection closes with the
  // stream (a short client connection). False when the stream closed
  // before (the peer's end is reset then).
  bool Connect(bool owns_connection);
  // Closes without telling the peer: the call failed or the stream was not
  // accepted, the peer closed or reset its end, or the connection closed.
  // The handler is told.
  void CloseQuietly();
  // Drops a stream that was never handed out; the handler is not told.
  void Discard();
  // Runs `on_ended` after the handler's on_closed has returned. Set before
  // the stream is bound.
  void SetOnEnded(std::function<void()> on_ended) { on_ended_ = std::move(on_ended); }
  // Whether a call may offer it: created, not yet bound, not closed.
  bool Offerable() const;
  // Whether frames with `meta` that arrive on `conn` are this stream's.
  bool BoundTo(const Connection* conn, const wire::StreamFrameMeta& meta) const;

  int Write(const IOBuf& message);
  int Wait(const timespec* due_time);
  // Closes from this side, telling the peer. EINVAL when closed already.
  int Close();

  // On the connection's I/O thread: a frame for this stream.
  void OnFrame(const wire::StreamFrameMeta& meta, const char* data, size_t size);

 private:
  enum class State { kPending, kConnected, kClosed };

  // Sends one message as DATA frames. Caller holds write_mu_.
  int SendMessage(Connection* conn, int64_t remote_id, const IOBuf& message);
  // Marks the stream closed (caller holds mu_); the handler is told later.
  // Returns the connection to leave, if any.
  std::shared_ptr<Connection> MarkClosedLocked();
  // After MarkClosedLocked, without mu_: stops the idle timer, sends CLOSE
  // to the peer's stream `tell_peer` (when >= 0) and leaves `conn`.
  void FinishClose(std::shared_ptr<Connection> conn, int64_t tell_peer);
  // Makes sure a worker runs the handler when there is something to tell
  // it. Caller holds mu_.
  void ScheduleLocked();
  static void RunHandler(void* arg);
  void DeliverMessages(std::vector<IOBuf>* batch);
  void ArmIdleTimerLocked();
  static void FireIdleTimer(TimerNode* node);
  void OnData(const char* data, size_t size, bool continuation);

  const StreamId id_;
  const StreamOptions options_;
  std::function<void()> on_ended_;

  std::mutex write_mu_;  // orders this end's frames; taken before mu_
  mutable std::mutex mu_;
  std::condition_variable writable_;
  State state_ = State::kPending;
  std::shared_ptr<Connection> conn_;
  int64_t remote_id_ = -1;
  bool remote_needs_feedback_ = false;
  bool owns_connection_ = false;

  // Writing.
  int64_t produced_ = 0;         // message bytes written
  int64_t remote_consumed_ = 0;  // of those, consumed by the reader
  int64_t window_;               // bytes that may be unconsumed
  bool window_was_full_ = false;
  std::vector<IOBuf> unsent_;    // written while pending

  // Reading.
  MessageAssembler assembler_;
  std::deque<IOBuf> inbox_;
  int64_t inbox_bytes_ = 0;
  int64_t consumed_ = 0;  // message bytes handed to the handler
  bool running_ = false;  // a worker runs the handler
  bool idle_due_ = false;
  bool closed_told_ = false;
  int64_t last_activity_ms_ = 0;

  struct IdleTimer : TimerNode {
    Stream* owner = nullptr;
  };
  IdleTimer timer_;
  std::shared_ptr<Stream> timer_ref_;  // keeps us alive while armed
};

// Creates and registers a stream with a new id.
std::shared_ptr<Stream> NewStream(const StreamOptions& options);
// The registered stream `id`, or null.
std::shared_ptr<Stream> FindStream(StreamId id);

// On a connection's I/O thread: dispatches one stream frame. False when
// the frame is malformed (the connection should be closed; *why says so).
bool HandleStreamFrame(Connection* conn, const Frame& frame, std::string* why);
// Tells the peer's stream `remote_id` that we have no stream for it.
void ResetRemoteStream(Connection* conn, int64_t remote_id);
// The streams bound to a connection that closed.
void CloseStreamsOfConnection(const std::vector<StreamId>& ids);

// Access to the stream fields of a controller.
struct ControllerStreams {
  static uint64_t& request_stream(Controller& c) { return c.request_stream_; }
  static uint64_t& accepted_stream(Controller& c) { return c.accepted_stream_; }
  static int64_t& remote_stream_id(Controller& c) { return c.remote_stream_id_; }
  static bool& remote_stream_needs_feedback(Controller& c) { return c.remote_stream_needs_feedback_; }
  static std::shared_ptr<Connection>& stream_connection(Controller& c) { return c.stream_connection_; }
};

}  // namespace dovex::orvo::rpc::detail
