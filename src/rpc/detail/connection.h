#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "rpc/detail/block.h"
#include "rpc/detail/frame_reader.h"
#include "rpc/detail/io_lanes.h"
#include "rpc/endpoint.h"

namespace dovex::orvo::rpc::detail {

// One TCP connection: reading on its I/O thread, writing from any thread.
//
// Writes: the first thread that finds the connection idle writes the queued
// frames itself with one gathering system call per batch; frames queued by
// other threads meanwhile are written in the same batches (so answers are
// coalesced under load), and a writer that would block hands the rest to
// the I/O thread. The descriptor stays open until the object dies, so no
// writer can ever reach a reused descriptor; Close only has it shut down
// (by the reaper, off the thread that closes).
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `socket` is connected already (server side) or not yet (client side);
  // it must belong to `io`, a lane of kind `lane`.
  Connection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket,
             LaneKind lane = LaneKind::kStays);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The lane it reads on now (a server's connection moves, see LaneWanted).
  boost::asio::io_context& io() { return *io_.load(std::memory_order_acquire); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  // Asked right before a frame leaves the process: false keeps it in.
  using SendGuard = std::shared_ptr<const std::function<bool()>>;

  // Queues `len` bytes of `block` from `offset`. Returns 0, EOVERCROWDED
  // when the backlog would pass socket_max_unwritten_bytes (nothing is
  // queued), or EFAILEDSOCKET when the connection is closed. A `guard` (may
  // be null) is asked each time the bytes are about to be handed to the
  // socket; when it refuses, they never are: the connection closes with
  // EREJECT, and the calls on it learn that no answer comes.
  int Write(BlockRef block, size_t offset, size_t len, SendGuard guard = nullptr);
  // Queues the first `len` bytes of `block` and then the bytes of `tail`,
  // with nothing between them: one frame whose last bytes are shared, not
  // copied. Returns as Write does.
  using SharedBytes = std::shared_ptr<const std::string>;
  int WriteWithTail(BlockRef block, size_t len, const std::vector<SharedBytes>& tail);
  // Closes the connection once everything queued so far has been written.
  void CloseAfterWrites();
  // Thread-safe and idempotent; the first call runs OnClosed on the calling
  // thread.
  void Close(int error, const std::string& reason);
  // Closes with `error` because the peer sent `what` ("a frame ..."), with
  // a (rate-limited) log line.
  void CloseOnBadInput(int error, const std::string& what);
  bool closed() const { return closing_.load(std::memory_order_acquire); }
  // The part of a close the reaper does, on its thread: the socket shut
  // down both ways (the peer told, pending reads and writes ended).
  void ShutDownSocket();

  // Streams riding on this connection are closed with it. AttachStream is
  // false when the connection is closed already.
  bool AttachStream(uint64_t stream_id);
  void DetachStream(uint64_t stream_id);
  // Whether streams ride on it now.
  bool carries_streams() const;

  // Bytes queued or being written.
  int64_t unwritten_bytes() const { return unwritten_.load(std::memory_order_relaxed); }

  // CoarseMonotonicMs() when bytes were last written, or
  // when bytes began to wait with none waiting before.
  int64_t last_sent_ms() const { return last_sent_ms_.load(std::memory_order_relaxed); }
  // CoarseMonotonicMs() when bytes last moved.
  int64_t last_active_ms() const { return last_active_ms_.load(std::memory_order_relaxed); }
  // Whether reading waits for the connection's own reasons (see
  // ShouldPauseReading).
  bool reading_paused() const { return read_paused_.load(std::memory_order_relaxed); }
  // The kind of lane it reads on now; any thread.
  LaneKind lane() const { return lane_.load(std::memory_order_relaxed); }
  // Whether bytes the peer sent wait in the socket to be read, and how many;
  // any thread.
  bool InputWaitsInSocket() const { return InputWaitingBytes() > 0; }
  int64_t InputWaitingBytes() const;
  // The size of its socket's receive buffer (SO_RCVBUF), 0 once closed.
  int64_t InputBufferBytes() const;
  // Bytes read from the socket since it connected; any thread.
  int64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }
  const EndPoint& remote_side() const { return remote_; }
  const EndPoint& local_side() const { return local_; }

 protected:
  // The socket is connected: remember the addresses, flush what is queued,
  // start reading. Call on the I/O thread.
  void OnConnected();
  // Called on the I/O thread when new bytes are in reader_. Returns false
  // when it closed the connection.
  virtual bool HandleInput() = 0;
  // Asked on the I/O thread after its input was handled, before it reads
  // on: the kind of lane to read on from now (kStays: where it is).
  virtual LaneKind LaneWanted() const { return LaneKind::kStays; }
  // Runs fn() on the I/O thread of the lane the connection reads on when
  // fn runs.
  template <typename Fn>
  void Post(Fn fn) {
    boost::asio::io_context* io = io_.load(std::memory_order_acquire);
    boost::asio::post(*io, [self = shared_from_this(), io, fn = std::move(fn)]() mutable {
      // Posted before the connection moved (which it did on this lane's
      // thread): on to the lane it reads on now.
      if (self->io_.load(std::memory_order_acquire) != io) {
        self->Post(std::move(fn));
        return;
      }
      fn();
    });
  }
  // From HandleInput: once reading goes on, runs fn(arg) on this thread
  // when its lane allows it, else on a worker. Touch no input after.
  void RunInPlace(void (*fn)(void*), void* arg) { in_place_ = InPlaceTask{fn, arg}; }
  // Calls in flight over every connection of this one's I/O lane: a call is
  // served (an answer completed) in place only when it is the lane's one
  // call, so that a lane with many connections busy keeps its thread for
  // reading and their calls run side by side on the workers. A call is
  // counted on the lane it was read on until it ends (LaneCallsCounter),
  // wherever its connection reads by then.
  void CountLaneCalls(int delta) { lane_calls_.load()->fetch_add(delta, std::memory_order_relaxed); }
  int LaneCalls() const { return lane_calls_.load()->load(std::memory_order_relaxed); }
  std::atomic<int>* LaneCallsCounter() const { return lane_calls_.load(); }
  // Cuts the next complete frame out of reader_. False when none is
  // complete yet, or when the bytes are not a frame: then the connection
  // has been closed with `error` (closed() tells the two apart).
  bool NextFrame(int error, Frame* frame);
  // Closes with `error` for a frame reader_ refused with `status` (neither
  // kFrame nor kNeedMore), its body bounded by `max_body_size`, named
  // `bound_name` in the reason.
  void CloseOnBadFrame(int error, FrameReader::Status status, uint64_t max_body_size,
                       const char* bound_name);
  // Called once, on the thread that closed the connection.
  virtual void OnClosed(int error, const std::string& reason) = 0;
  // Whether to stop reading for now (the I/O thread asks before each read).
  // A connection that says so must call ResumeReading when the reason is
  // gone.
  virtual bool ShouldPauseReading() const { return false; }
  // How much of `room` free bytes in the read buffer the read about to be
  // made may take; the I/O thread asks right before it reads.
  virtual size_t ReadRoom(size_t room) { return room; }
  // Whether HandleInput left complete input unhandled (it stopped for a
  // pause): then it is called again before the socket is read.
  virtual bool InputLeft() const { return false; }
  // What waits to be written changed by `delta` bytes (any thread): the
  // bytes themselves and kQueuedPieceCost for each piece queued.
  virtual void OnUnsentChange(int64_t delta) {}
  // Reading was paused for ShouldPauseReading, or stays paused when asked
  // to resume (any thread): a connection whose reason to pause changes on
  // other threads makes sure here that it is looked at again.
  virtual void OnReadingPaused() {}
  // Any thread: when reading was paused and need not be any more, serves
  // what is buffered and reads on (on the I/O thread).
  void ResumeReading() {
    // Pairs with the fence in ReadSome: either this sees the pause, or the
    // I/O thread sees what drained.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (read_paused_.load(std::memory_order_relaxed)) ResumeIfDrained();
  }

  FrameReader reader_;
  EndPoint remote_;
  EndPoint local_;

 private:
  // Bytes of `block`, or else of `shared`, from `offset`.
  struct OutChunk {
    BlockRef block;
    SharedBytes shared;
    size_t offset;
    size_t len;
    SendGuard guard;

    const char* data() const { return (block ? block->data() : shared->data()) + offset; }
  };

  // What a queued piece costs besides its bytes: its entry in the queue,
  // which may hold twice the room its entries take, and its block's header
  // and allocation rounding. Many small answers cost mostly this.
  static constexpr int64_t kQueuedPieceCost = 2 * int64_t(sizeof(OutChunk)) + 64;

  // Queues `chunks` back to back; as Write.
  int Queue(std::vector<OutChunk>* chunks);
  // Under write_mu_, after bytes were queued that cost `unsent`
  // (OnUnsentChange): true when this thread becomes the writer, which tells
  // the cost with what its first batch sent, so that an answer written at
  // once tells nothing; else the cost is told now.
  bool TakeWriter(int64_t unsent);

  struct InPlaceTask {
    void (*fn)(void*) = nullptr;
    void* arg = nullptr;
  };

  void ReadSome();
  // On the I/O thread: hands the buffered input on, then reads more.
  void ServeAndRead();
  // On the I/O thread, with no read pending: the socket goes over to a lane
  // of the kind LaneWanted names, if it is not on one, a write's wait for
  // room with it. True when it moved; false (nothing changed) when it need
  // not; a move the new lane cannot take is not tried again.
  bool MoveToLaneWanted();
  void ResumeIfDrained();
  // Runs as the one writer until batch_ and the queue are empty, the
  // socket would block, or `rounds` batches have been written.
  void WriteRounds(int rounds);
  // Sends batch_ from batch_pos_; 0 when all was sent, else EAGAIN or an
  // errno. *sent receives the bytes sent.
  int SendBatch(size_t* sent);
  // Whether every guard of batch_ from batch_pos_ lets its bytes leave.
  bool BatchMayLeave() const;
  void ContinueOnIo();
  // On the I/O thread: the writer waits until the socket takes bytes again,
  // then writes on; should the connection move meanwhile, the wait goes
  // with it.
  void AwaitRoomToWrite();

  // Changed by a move, on the I/O thread of the lane it leaves.
  std::atomic<boost::asio::io_context*> io_;
  boost::asio::ip::tcp::socket socket_;
  std::atomic<int> fd_{-1};
  std::atomic<LaneKind> lane_;  // changed on the I/O thread
  bool stays_ = false;        // a move failed: it reads where it is; I/O thread
  int unowned_fd_ = -1;       // a move could hand it to no lane: closed at the end
  std::atomic<bool> closing_{false};
  std::atomic<int64_t> last_active_ms_{0};
  std::atomic<int64_t> last_sent_ms_{0};
  std::atomic<int64_t> bytes_read_{0};  // written by the reading thread only
  std::atomic<bool> read_paused_{false};
  // Which write's wait for room is under way: a move makes the current one
  // stale.
  std::atomic<uint64_t> write_wait_{0};
  InPlaceTask in_place_;  // set by HandleInput, on the I/O thread
  std::atomic<std::atomic<int>*> lane_calls_;  // of io_'s lane

  mutable std::mutex streams_mu_;
  bool streams_closed_ = false;  // under streams_mu_
  std::unordered_set<uint64_t> streams_;

  std::mutex write_mu_;
  std::vector<OutChunk> queued_;  // not yet taken by the writer
  bool writing_ = false;          // a writer owns the send side
  bool connected_ = false;
  bool close_after_writes_ = false;
  std::atomic<int64_t> unwritten_{0};  // bytes queued or being written; changed under write_mu_
  int64_t untold_unsent_ = 0;          // what the writer queued itself, not yet told; under write_mu_

  // Owned by the current writer only.
  std::vector<OutChunk> batch_;
  size_t batch_pos_ = 0;
};

}  // namespace dovex::orvo::rpc::detail
