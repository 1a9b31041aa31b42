/*
 * Moves bytes between one TCP socket and its frames. Reading is a loop on the I/O thread: ReadSome
 * fills reader_, ServeAndRead lets HandleInput consume it, may move the socket to another lane,
 * and reads again. Writing starts on whichever thread queues a frame while no writer is active;
 * writing_, changed under write_mu_, hands the send side from one writer to the next, and the
 * writer alone touches batch_ outside that lock. A full socket or too many rounds passes the
 * writer's role to the I/O thread. Close runs its work once, and the paths above test closed()
 * before going on.
 */
#include "rpc/detail/connection.h"

#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <utility>

#include "rpc/detail/clock.h"
#include "rpc/detail/io_lanes.h"
#include "rpc/detail/log.h"
#include "rpc/detail/runtime.h"
#include "rpc/detail/stream_impl.h"
#include "rpc/errors.h"
#include "rpc/flags.h"

namespace dovex::orvo::rpc::detail {

namespace {

// Batches a caller thread writes before handing the rest to the I/O thread,
// and batches the I/O thread writes before it lets reads run again.
constexpr int kCallerRounds = 2;
constexpr int kIoRounds = 16;
// The most pieces one sendmsg gathers; it also bounds the iovec array SendBatch keeps on the
// stack. A batch of 150 pieces takes at least three calls: 64, 64 and 22.
constexpr int kMaxIov = 64;
// On an established lane, a read that begins a frame takes this much at
// most: a large frame is told by its header and moves to a newcomers' lane
// before its bulk is read where small calls are.
constexpr size_t kFirstReadBytes = 4096;

// An address that is not IPv4 becomes a default EndPoint, so remote_ and local_ tell nothing about
// such a peer.
EndPoint ToEndPoint(const boost::asio::ip::tcp::endpoint& ep) {
  if (!ep.address().is_v4()) return EndPoint();
  return EndPoint(ep.address().to_v4().to_uint(), ep.port());
}

}  // namespace

Connection::Connection(boost::asio::io_context& io, boost::asio::ip::tcp::socket socket, LaneKind lane)
    : io_(&io), socket_(std::move(socket)), lane_(lane), lane_calls_(&Runtime::Get().CallsOf(io)) {
  // Stamped at birth, so that a connection that has moved no bytes yet does not look idle since
  // time zero.
  last_active_ms_ = CoarseMonotonicMs();
}

Connection::~Connection() {
  // Set when a failed move left the descriptor with no socket object to close it; otherwise
  // socket_ closes its own.
  if (unowned_fd_ >= 0) ::close(unowned_fd_);
}

void Connection::OnConnected() {
  boost::system::error_code ec;
  socket_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  socket_.non_blocking(true, ec);
  fd_ = socket_.native_handle();
  remote_ = ToEndPoint(socket_.remote_endpoint(ec));
  local_ = ToEndPoint(socket_.local_endpoint(ec));
  bool start_writer = false;
  {
    // Setting connected_ and looking at queued_ under one lock loses no frame: a Write before this
    // leaves its frame in queued_ for us to find, and a Write after it can become the writer
    // itself.
    std::lock_guard<std::mutex> lock(write_mu_);
    connected_ = true;
    if (!queued_.empty() && !writing_ && !closed()) {
      writing_ = true;
      start_writer = true;
    }
  }
  // Outside the lock, since WriteRounds takes write_mu_ itself.
  if (start_writer) WriteRounds(kIoRounds);
  ReadSome();
}

void Connection::ReadSome() {
  if (closed()) return;
  if (ShouldPauseReading()) {
    read_paused_.store(true, std::memory_order_relaxed);
    // What paused us may have drained between the test and the flag.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (ShouldPauseReading()) {
      OnReadingPaused();
      return;
    }
    // Whoever turns the flag from true to false goes on with reading. If ResumeIfDrained on
    // another thread was first, it has posted ServeAndRead already, and a second one here would
    // start two reads into the same buffer.
    if (!read_paused_.exchange(false)) return;
    // Posted, not called: ServeAndRead calls ReadSome, and calling back from here would nest the
    // two ever deeper.
    Post([this] { ServeAndRead(); });
    return;
  }
  if (InputLeft()) {  // the pause ended before we looked: no bytes may come
    Post([this] { ServeAndRead(); });
    return;
  }
  // The handler holds this reference, so the object and the buffer behind tail live until the read
  // ends.
  auto self = shared_from_this();
  char* tail = reader_.tail();  // may grow the buffer: before tail_room()
  size_t room = reader_.tail_room();
  // The cap holds while not even a header is buffered: with 65536 bytes of room, the first read
  // takes 4096 at most. Once the header is in, the rest of the frame may use the whole room.
  if (lane() == LaneKind::kEstablished && reader_.size() < kFrameHeaderSize) {
    room = std::min(room, kFirstReadBytes);
  }
  room = ReadRoom(room);
  socket_.async_read_some(
      boost::asio::buffer(tail, room),
      [self](const boost::system::error_code& ec, size_t n) {
        if (ec) {
          if (ec == boost::asio::error::eof) {
            // When Close itself ended this read, this second call returns at once and the reason
            // given first stands.
            self->Close(EEOF, "the peer closed the connection");
          } else {
            self->Close(ec == boost::asio::error::operation_aborted ? ECLOSE : ec.value(),
                        "read failed: " + ec.message());
          }
          return;
        }
        self->reader_.Commit(n);
        // A plain load and store suffice in place of an atomic add, because one thread at a time
        // writes this counter.
        self->bytes_read_.store(self->bytes_read_.load(std::memory_order_relaxed) + int64_t(n),
                                std::memory_order_relaxed);
        self->last_active_ms_.store(CoarseMonotonicMs(), std::memory_order_relaxed);
        self->ServeAndRead();
      });
}

void Connection::ServeAndRead() {
  if (closed()) return;
  // Taken before a move can change io(): the task below is offered to the lane whose thread we are
  // on, not to the one the connection goes to.
  boost::asio::io_context& here = io();
  const bool read_on = HandleInput();
  // Taken out before reading goes on, since the next HandleInput may run on another thread and set
  // in_place_ anew.
  const InPlaceTask task = std::exchange(in_place_, InPlaceTask{});
  // Reading goes on before the task runs here: should it hold the lane so
  // long that another thread takes the lane over, that thread reads this
  // connection as well (the task may wait for what comes next on it). A
  // connection that moves reads on on its new lane.
  if (read_on) {
    if (MoveToLaneWanted()) {
      // io_ names the new lane by now, so the read starts on that lane's thread and not on this
      // one.
      Post([this] { ReadSome(); });
    } else {
      ReadSome();
    }
  }
  if (task.fn != nullptr && !IoLanes::RunHere(here, task.fn, task.arg)) {
    Runtime::Get().workers().Submit(task.fn, task.arg);
  }
}

// Needs that no read is pending, because releasing the socket cancels what waits on it.
// ServeAndRead calls it between two reads for that reason.
bool Connection::MoveToLaneWanted() {
  const LaneKind wanted = LaneWanted();
  // Writers on other threads use the descriptor, which never changes, and
  // reach the I/O thread through Post only.
  const LaneKind lane = this->lane();
  if (lane == LaneKind::kStays || wanted == LaneKind::kStays || wanted == lane || stays_ || closed()) {
    return false;
  }
  boost::asio::io_context& io = Runtime::Get().lanes(wanted).Next();
  using boost::asio::ip::tcp;
  boost::system::error_code ec;
  // A write's wait for room, if one is under way, ends with the release: it
  // waits again wherever the socket is then (AwaitRoomToWrite).
  write_wait_.fetch_add(1, std::memory_order_relaxed);
  const int fd = socket_.release(ec);
  if (ec) return false;
  tcp::socket moved(io);
  moved.assign(tcp::v4(), fd, ec);
  if (ec) {
    // The new lane cannot watch it: back where it was for good, or at
    // worst kept open until the end (writers may still use the descriptor)
    // and closed.
    stays_ = true;
    RPC_LOG(warning) << "a connection from " << remote_ << " stays on its lane: " << ec.message();
    socket_.assign(tcp::v4(), fd, ec);
    if (ec) {
      unowned_fd_ = fd;
      fd_ = -1;
      Close(ECLOSE, "no I/O lane could take the connection: " + ec.message());
    }
    return false;
  }
  moved.non_blocking(true, ec);
  socket_ = std::move(moved);
  // io_ is stored last, with release: a thread that loads the new lane through io() or Post also
  // sees the moved socket_, lane_ and lane_calls_.
  lane_.store(wanted, std::memory_order_relaxed);
  lane_calls_.store(&Runtime::Get().CallsOf(io));
  io_.store(&io, std::memory_order_release);
  return true;
}

void Connection::ResumeIfDrained() {
  if (closed()) return;
  if (ShouldPauseReading()) {
    OnReadingPaused();
    return;
  }
  // Several threads may find the pause over at once; the exchange lets one of them post, so
  // reading resumes once.
  if (!read_paused_.exchange(false)) return;
  Post([this] { ServeAndRead(); });
}

bool Connection::NextFrame(int error, Frame* frame) {
  const uint64_t max_body_size = uint64_t(FLAGS_max_body_size);
  const FrameReader::Status status = reader_.Next(max_body_size, frame);
  if (status == FrameReader::Status::kFrame) return true;
  if (status != FrameReader::Status::kNeedMore) {
    CloseOnBadFrame(error, status, max_body_size, "max_body_size");
  }
  return false;
}

void Connection::CloseOnBadFrame(int error, FrameReader::Status status, uint64_t max_body_size,
                                 const char* bound_name) {
  if (status == FrameReader::Status::kTooBig) {
    CloseOnBadInput(error, "a frame of " + std::to_string(reader_.HeaderBodySize()) +
                               " bytes, above " + bound_name + " (" +
                               std::to_string(max_body_size) + ")");
  } else {
    CloseOnBadInput(error, BadFrameText(status));
  }
}

int Connection::Write(BlockRef block, size_t offset, size_t len, SendGuard guard) {
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (closed()) return EFAILEDSOCKET;
    // The bound applies only when something waits already, so a frame larger than the whole bound
    // can still go out on an idle connection. With a bound of 100, a frame of 150 is taken when
    // nothing waits, while 95 more on top of 10 waiting is refused.
    if (unwritten_ > 0 && unwritten_ + int64_t(len) > FLAGS_socket_max_unwritten_bytes) {
      return EOVERCROWDED;
    }
    // The backlog starts now, so its age counts from here and not from a write long past.
    if (unwritten_ == 0) last_sent_ms_.store(CoarseMonotonicMs(), std::memory_order_relaxed);
    unwritten_ += len;
    queued_.push_back(OutChunk{std::move(block), nullptr, offset, len, std::move(guard)});
    // Without the writer's role we are done: the present writer, or OnConnected, takes the frame
    // from queued_.
    if (!TakeWriter(int64_t(len) + kQueuedPieceCost)) return 0;
  }
  WriteRounds(kCallerRounds);
  return 0;
}

int Connection::WriteWithTail(BlockRef block, size_t len, const std::vector<SharedBytes>& tail) {
  if (tail.empty()) return Write(std::move(block), 0, len);
  std::vector<OutChunk> chunks;
  chunks.reserve(1 + tail.size());
  chunks.push_back(OutChunk{std::move(block), nullptr, 0, len, nullptr});
  for (const SharedBytes& bytes : tail) chunks.push_back(OutChunk{BlockRef(), bytes, 0, bytes->size(), nullptr});
  return Queue(&chunks);
}

// All chunks enter the queue under one hold of the lock, so no other thread's frame can land
// between the pieces of this one.
int Connection::Queue(std::vector<OutChunk>* chunks) {
  int64_t total = 0;
  for (const OutChunk& chunk : *chunks) total += int64_t(chunk.len);
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    if (closed()) return EFAILEDSOCKET;
    if (unwritten_ > 0 && unwritten_ + total > FLAGS_socket_max_unwritten_bytes) return EOVERCROWDED;
    if (unwritten_ == 0) last_sent_ms_.store(CoarseMonotonicMs(), std::memory_order_relaxed);
    unwritten_ += total;
    for (OutChunk& chunk : *chunks) queued_.push_back(std::move(chunk));
    if (!TakeWriter(total + int64_t(chunks->size()) * kQueuedPieceCost)) return 0;
  }
  WriteRounds(kCallerRounds);
  return 0;
}

bool Connection::TakeWriter(int64_t unsent) {
  // Before the connection is up nobody may write, so frames gather in queued_ until OnConnected.
  if (writing_ || !connected_) {
    OnUnsentChange(unsent);
    return false;
  }
  writing_ = true;
  untold_unsent_ = unsent;
  return true;
}

void Connection::CloseAfterWrites() {
  bool close_now;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    close_after_writes_ = true;
    // With a writer active or frames queued, the close is left to WriteRounds, which finds the
    // flag when the queue is empty.
    close_now = !writing_ && queued_.empty();
  }
  if (close_now) Close(ECLOSE, "closed after its last answer");
}

void Connection::WriteRounds(int rounds) {
  // We are the one writer (writing_ is set) and batch_ holds what a
  // previous round left unsent, if anything.
  for (int round = 0;; ++round) {
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      // A batch cut short by a full socket is finished first; new frames are taken only after it,
      // which keeps the bytes in order.
      if (batch_pos_ >= batch_.size()) {
        batch_.clear();
        batch_pos_ = 0;
        if (queued_.empty() || closed()) {
          writing_ = false;
          queued_.clear();
          untold_unsent_ = 0;  // dropped with the queue, never told
          if (!close_after_writes_ || closed()) return;
        } else if (round >= rounds) {
          // Keep writing_ set; the I/O thread goes on.
          Post([this] { WriteRounds(kIoRounds); });
          return;
        } else {
          // batch_ was just cleared, so queued_ becomes empty and gets the old batch's storage to
          // fill again.
          batch_.swap(queued_);
        }
      }
    }
    if (batch_.empty()) {  // drained with close_after_writes_
      Close(ECLOSE, "closed after its last answer");
      return;
    }
    // Asked before each SendBatch, also after a wait for room. One refusal holds back all that is
    // left of the batch, unguarded frames included.
    if (!BatchMayLeave()) {
      {
        std::lock_guard<std::mutex> lock(write_mu_);
        writing_ = false;
        batch_.clear();
        batch_pos_ = 0;
        untold_unsent_ = 0;  // never sent, never told
      }
      Close(EREJECT, "a frame's send guard refused to let it leave");
      return;
    }
    size_t sent = 0;
    const size_t pieces_before = batch_pos_;
    const int rc = SendBatch(&sent);
    {
      std::lock_guard<std::mutex> lock(write_mu_);
      unwritten_ -= sent;
      const int64_t pieces_sent = int64_t(batch_pos_ - pieces_before);
      // One piece of 200 bytes, queued by this writer and sent whole, gives 200 plus the piece
      // cost minus the same: 0, and nothing is told. If just 50 bytes left, the change is 150 plus
      // the piece cost, which is charged until the piece is sent entirely.
      const int64_t change = std::exchange(untold_unsent_, 0) - int64_t(sent) - pieces_sent * kQueuedPieceCost;
      if (change != 0) OnUnsentChange(change);
    }
    if (sent > 0) {
      const int64_t now_ms = CoarseMonotonicMs();
      last_active_ms_.store(now_ms, std::memory_order_relaxed);
      last_sent_ms_.store(now_ms, std::memory_order_relaxed);
      // Less waits to be written now, which may have been what reading was paused for.
      ResumeReading();
    }
    if (rc == EAGAIN) {
      // writing_ stays set during the wait, so other threads just queue their frames.
      ContinueOnIo();
      return;
    }
    if (rc != 0) {
      {
        std::lock_guard<std::mutex> lock(write_mu_);
        writing_ = false;
        batch_.clear();
        batch_pos_ = 0;
      }
      Close(rc, std::string("write failed: ") + strerror(rc));
      return;
    }
  }
}

bool Connection::BatchMayLeave() const {
  for (size_t i = batch_pos_; i < batch_.size(); ++i) {
    if (batch_[i].guard && !(*batch_[i].guard)()) return false;
  }
  return true;
}

int Connection::SendBatch(size_t* sent) {
  while (batch_pos_ < batch_.size()) {
    iovec iov[kMaxIov];
    int n = 0;
    for (size_t i = batch_pos_; i < batch_.size() && n < kMaxIov; ++i, ++n) {
      iov[n].iov_base = const_cast<char*>(batch_[i].data());
      iov[n].iov_len = batch_[i].len;
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE in
    // the process.
    const ssize_t w = ::sendmsg(fd_.load(std::memory_order_relaxed), &msg, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    *sent += w;
    size_t left = static_cast<size_t>(w);
    // Walks the sent bytes over the pieces: 120 sent of pieces of 100 and 50 drops the first and
    // leaves the second 20 further on with 30 to go. Finished pieces give up their memory here,
    // before the batch ends.
    while (left > 0) {
      OutChunk& chunk = batch_[batch_pos_];
      if (left >= chunk.len) {
        left -= chunk.len;
        chunk.block.reset();
        chunk.shared.reset();
        ++batch_pos_;
      } else {
        chunk.offset += left;
        chunk.len -= left;
        left = 0;
      }
    }
  }
  return 0;
}

void Connection::ContinueOnIo() {
  Post([this] { AwaitRoomToWrite(); });
}

void Connection::AwaitRoomToWrite() {
  // Each wait gets its own number. A move adds one too, so a wait numbered 5 that finds 6 in its
  // handler knows it was made on the former lane and posts itself to the new one.
  const uint64_t wait = write_wait_.fetch_add(1, std::memory_order_relaxed) + 1;
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                     [self = shared_from_this(), wait](const boost::system::error_code& ec) {
                       // The connection moved to another lane since (this
                       // runs on the one it left): wait there instead.
                       if (self->write_wait_.load(std::memory_order_relaxed) != wait) {
                         self->Post([self] { self->AwaitRoomToWrite(); });
                         return;
                       }
                       if (ec) {
                         {
                           std::lock_guard<std::mutex> lock(self->write_mu_);
                           self->writing_ = false;
                         }
                         self->Close(ECLOSE, "write wait failed: " + ec.message());
                         return;
                       }
                       self->WriteRounds(kIoRounds);
                     });
}

void Connection::Close(int error, const std::string& reason) {
  // The exchange picks the one caller that does the work; the rest return, perhaps before OnClosed
  // has run.
  if (closing_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard<std::mutex> lock(write_mu_);
    // batch_ is left alone, as a writer may be using it without the lock.
    queued_.clear();
  }
  // Needs a shared_ptr that owns the object, so Close cannot be called from a constructor or
  // destructor.
  auto self = shared_from_this();
  if (fd_.load() >= 0) Runtime::Get().reaper().ShutDown(self);
  // socket_ is not made for use by several threads at once, so the cancel runs on the I/O thread.
  Post([this] {
    boost::system::error_code ec;
    socket_.cancel(ec);
  });
  OnClosed(error, reason);
  std::vector<StreamId> streams;
  {
    std::lock_guard<std::mutex> lock(streams_mu_);
    // Set in the same hold of the lock that empties the set: a stream attached earlier is in the
    // list closed below, and a later AttachStream gets false.
    streams_closed_ = true;
    streams.assign(streams_.begin(), streams_.end());
    streams_.clear();
  }
  // After streams_mu_ is released, so that a stream being closed can detach itself without a
  // deadlock.
  CloseStreamsOfConnection(streams);
}

int64_t Connection::InputWaitingBytes() const {
  int waiting = 0;
  const int fd = fd_.load();
  // Gives 0 as well when there is no descriptor or the kernel refuses the question.
  return fd >= 0 && ::ioctl(fd, FIONREAD, &waiting) == 0 ? waiting : 0;
}

int64_t Connection::InputBufferBytes() const {
  int size = 0;
  socklen_t len = sizeof(size);
  const int fd = fd_.load();
  return fd >= 0 && ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 ? size : 0;
}

void Connection::ShutDownSocket() {
  const int fd = fd_.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

bool Connection::AttachStream(uint64_t stream_id) {
  std::lock_guard<std::mutex> lock(streams_mu_);
  if (streams_closed_) return false;
  streams_.insert(stream_id);
  return true;
}

bool Connection::carries_streams() const {
  std::lock_guard<std::mutex> lock(streams_mu_);
  return !streams_.empty();
}

void Connection::DetachStream(uint64_t stream_id) {
  std::lock_guard<std::mutex> lock(streams_mu_);
  // Erasing an id that is not there does nothing, so a stream may detach after Close has emptied
  // the set.
  streams_.erase(stream_id);
}

void Connection::CloseOnBadInput(int error, const std::string& what) {
  RPC_LOG(warning) << "closing the connection with " << remote_ << ": it sent " << what;
  Close(error, remote_.ToString() + " sent " + what);
}

}  // namespace dovex::orvo::rpc::detail
