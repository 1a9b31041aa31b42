/*
 * Keeps a client's TCP connections and matches the answers read from them to the calls that wait.
 * A call gets a connection from AcquireConnection, enters its pending map with AddPending, and
 * leaves it exactly once: by its answer in CutAnswers, by DropPending, or by the close in
 * OnClosed. Whoever takes the entry out also takes over the reference it holds. The map and the
 * record of a bad answer are guarded by pending_mu_; the shared connection, the idle pool and the
 * down mark of a server by the mutex of its ServerState.
 */
#include "rpc/detail/client_connection.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "rpc/detail/client_call.h"
#include "rpc/detail/clock.h"
#include "rpc/detail/frame_codec.h"
#include "rpc/detail/runtime.h"
#include "rpc/detail/stream_impl.h"
#include "rpc/errors.h"
#include "rpc/flags.h"

namespace dovex::orvo::rpc::detail {

namespace {

// Idle pooled connections kept per server.
constexpr size_t kMaxIdlePooled = 100;

// The largest meta read of an answer refused for its size, to learn its
// call: metas of answers take a few dozen bytes.
constexpr uint32_t kMaxBlamedMetaSize = 4096;

// Whether `size` bytes at `bytes` are a meta that names a call.
bool NamesCall(const char* bytes, size_t size, int64_t* correlation_id) {
  wire::RpcMeta meta;
  // A partial parse, so that a meta lacking required fields can still name its call.
  if (!meta.ParsePartialFromArray(bytes, static_cast<int>(size)) || !meta.has_correlation_id()) {
    return false;
  }
  *correlation_id = meta.correlation_id();
  return true;
}

// Where a new client connection reads, for good.
boost::asio::io_context& ClientLane() { return Runtime::Get().lanes(LaneKind::kStays).Next(); }

}  // namespace

// One state per server, size bound and group. Negative bounds become 0 before the key is built, so
// -5 and 0 share a state. States are never freed, which is why connections and call settings can
// hold plain pointers to them.
ServerState* GetServerState(const EndPoint& server, const std::string& group,
                            int64_t max_answer_body_size) {
  static std::mutex* mu = new std::mutex();
  static auto* states = new std::unordered_map<std::string, ServerState*>();
  const int64_t bound = std::max<int64_t>(max_answer_body_size, 0);
  std::lock_guard<std::mutex> lock(*mu);
  ServerState*& state = (*states)[server.ToString() + '/' + std::to_string(bound) + '/' + group];
  if (state == nullptr) {
    state = new ServerState();
    state->max_answer_body_size = bound;
  }
  return state;
}

ClientConnection::ClientConnection(boost::asio::io_context& io, const EndPoint& server, Kind kind,
                                   ServerState* state)
    : Connection(io, boost::asio::ip::tcp::socket(io)),
      server_(server),
      kind_(kind),
      state_(state),
      connect_timer_(io) {
  remote_ = server;
}

ClientConnection::~ClientConnection() = default;

// Returns before the connection is made. Socket and timer are used on the connection's own
// io_context, and each handler's `self` keeps the connection alive until it has run.
void ClientConnection::Connect(int connect_timeout_ms) {
  auto self = std::static_pointer_cast<ClientConnection>(shared_from_this());
  boost::asio::post(io(), [self, connect_timeout_ms] {
    if (self->closed()) return;
    const boost::asio::ip::tcp::endpoint ep(boost::asio::ip::address_v4(self->server_.ip),
                                            static_cast<unsigned short>(self->server_.port));
    self->socket().async_connect(ep, [self](const boost::system::error_code& ec) {
      self->connect_timer_.cancel();
      if (ec) {
        if (ec == boost::asio::error::operation_aborted) return;  // closed meanwhile
        self->Close(ec.value(), "Fail to connect " + self->server_.ToString() + ": " + ec.message());
        return;
      }
      // A close may come after the connect succeeded but before this handler ran.
      if (self->closed()) return;
      // Set before OnConnected, so that a close from there on no longer marks the server as down.
      self->ever_connected_ = true;
      self->OnConnected();
    });
    if (connect_timeout_ms > 0) {
      self->connect_timer_.expires_after(std::chrono::milliseconds(connect_timeout_ms));
      self->connect_timer_.async_wait([self, connect_timeout_ms](const boost::system::error_code& ec) {
        // Cancelling cannot recall a handler that is already queued, and that one sees no error;
        // so the flag is checked too.
        if (ec || self->ever_connected_.load()) return;
        self->Close(ETIMEDOUT, "Fail to connect " + self->server_.ToString() + " within " +
                                   std::to_string(connect_timeout_ms) + "ms");
      });
    }
  });
}

// On failure no reference is taken. OnClosed sets pending_closed_ under the same lock as it
// empties the map, so a call is either failed by the close or refused here, and cannot be left
// waiting on a closed connection.
bool ClientConnection::AddPending(int64_t correlation_id, ClientCall* call, int* error,
                                  std::string* text) {
  std::lock_guard<std::mutex> lock(pending_mu_);
  if (pending_closed_) {
    *error = close_error_;
    *text = close_text_;
    return false;
  }
  call->Ref();
  if (pending_.emplace(correlation_id, call).second) {
    CountLaneCalls(1);
  } else {
    pending_[correlation_id] = call;
  }
  return true;
}

// The entry's reference passes to the caller, who must Unref. Null means another path took the
// call first.
ClientCall* ClientConnection::TakePending(int64_t correlation_id) {
  std::lock_guard<std::mutex> lock(pending_mu_);
  auto it = pending_.find(correlation_id);
  if (it == pending_.end()) return nullptr;
  ClientCall* call = it->second;
  pending_.erase(it);
  CountLaneCalls(-1);
  return call;
}

// True only if the call was still waiting here; ClientCall::Issue completes an overcrowded call
// only then.
bool ClientConnection::DropPending(int64_t correlation_id) {
  ClientCall* call = TakePending(correlation_id);
  if (call == nullptr) return false;
  call->Unref();
  return true;
}

bool ClientConnection::HandleInput() {
  thread_local std::vector<WorkerPool::Task> deliveries;
  thread_local std::vector<ClientCall*> wakeups;
  // `wakeups` needs no clearing: WakeSyncCallers leaves it empty.
  deliveries.clear();
  t_deliveries = &deliveries;
  t_wakeups = &wakeups;
  const bool ok = CutAnswers();
  // Unset before any callback runs: a `done` that starts a call which fails at once would
  // otherwise add to `deliveries`, and the clear() below would lose it.
  t_deliveries = nullptr;
  t_wakeups = nullptr;
  // The answer to the lane's one call completes here, as the one call of a
  // server's lane is served (ServerConnection::HandleFrames).
  WorkerPool& workers = Runtime::Get().workers();
  if (deliveries.size() == 1 && LaneCalls() == 0 && !workers.HasSpinner()) {
    RunInPlace(deliveries.front().fn, deliveries.front().arg);
  } else {
    workers.SubmitBatch(deliveries.data(), deliveries.size());
  }
  deliveries.clear();
  WakeSyncCallers(&wakeups);
  return ok;
}

bool ClientConnection::CutAnswers() {
  const int64_t bound = state_->max_answer_body_size;
  // The channel's bound can only lower the process-wide one: with a flag of 64000, a bound of 1000
  // gives 1000, while 0 or 70000 gives 64000.
  const bool own_bound = bound > 0 && bound < FLAGS_max_body_size;
  const uint64_t max_body_size = uint64_t(own_bound ? bound : FLAGS_max_body_size);
  for (;;) {
    Frame frame;
    const FrameReader::Status status = reader_.Next(max_body_size, &frame);
    if (status == FrameReader::Status::kNeedMore) return true;
    if (status != FrameReader::Status::kFrame) {
      // While the meta of the refused answer is still arriving, the connection stays open for the
      // next input, to learn which call to blame.
      if (status == FrameReader::Status::kTooBig && !BlameOversizedAnswer()) return true;
      CloseOnBadFrame(ERESPONSE, status, max_body_size,
                      own_bound ? "max_answer_body_size" : "max_body_size");
      return false;
    }
    if (frame.stream) {
      std::string why;
      if (HandleStreamFrame(this, frame, &why)) continue;
      CloseOnBadInput(ERESPONSE, why);
      return false;
    }
    wire::RpcMeta meta;
    const char* message = nullptr;
    size_t message_size = 0;
    std::string why;
    if (!ParseFrameMeta(frame, FrameKind::kResponse, &meta, &message, &message_size, &why)) {
      int64_t correlation_id = 0;
      // Blamed before the close, because OnClosed reads the record to pick the call that gets
      // ERESPONSE.
      if (NamesCall(frame.meta, frame.meta_size, &correlation_id)) Blame(correlation_id);
      CloseOnBadInput(ERESPONSE, why);
      return false;
    }
    ClientCall* call = TakePending(meta.correlation_id());
    if (call == nullptr) {
      // An answer after the call's time-out: a stream the server accepted
      // for it has no end here.
      if (meta.has_stream_settings()) ResetRemoteStream(this, meta.stream_settings().stream_id());
      continue;
    }
    // `message` points into the block that moves along with the frame, so it stays valid; the
    // stream settings live in the local meta and last only for this call.
    call->OnResponse(this, std::move(frame), meta.response().error_code(),
                     meta.response().error_text(), message, message_size,
                     meta.has_stream_settings() ? &meta.stream_settings() : nullptr);
    // The map's reference, held until now because OnResponse may complete the call.
    call->Unref();
  }
}

// False asks the caller to wait for more bytes; true lets it close, whether or not a call could be
// named.
bool ClientConnection::BlameOversizedAnswer() {
  const char* meta = nullptr;
  uint32_t meta_size = 0;
  switch (reader_.HeaderMeta(kMaxBlamedMetaSize, &meta, &meta_size)) {
    case FrameReader::Status::kNeedMore:
      return false;
    case FrameReader::Status::kFrame: {
      int64_t correlation_id = 0;
      if (NamesCall(meta, meta_size, &correlation_id)) Blame(correlation_id);
      return true;
    }
    default:
      return true;
  }
}

void ClientConnection::Blame(int64_t correlation_id) {
  std::lock_guard<std::mutex> lock(pending_mu_);
  blamed_ = true;
  blamed_id_ = correlation_id;
}

void ClientConnection::OnClosed(int error, const std::string& reason) {
  // Only a failed connect marks the server down. With an interval of 3, a failure at 10000 ms
  // refuses new connects until 13000 ms. Short connections neither set the mark nor heed it.
  if (!ever_connected_.load() && kind_ != Kind::kShort) {
    const int interval = FLAGS_health_check_interval;
    if (interval > 0) {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->down_until_ms = MonotonicMs() + int64_t(interval) * 1000;
      state_->down_error = error;
      state_->down_text = reason;
    }
  }
  // An answer the connection could not take fails its own call only, with
  // ERESPONSE, which is not sent again. The other calls on it, whose answers
  // were on their way, fail as on a broken connection, and may be sent
  // again; so do all of them when the answer names no call (the bytes are
  // not a frame) and there are several, or a call that comes late.
  const bool bad_answer = error == ERESPONSE;
  const int others_error = bad_answer ? EFAILEDSOCKET : error;
  const std::string others_text =
      bad_answer ? "closed for an answer to another call: " + reason : reason;
  std::unordered_map<int64_t, ClientCall*> failed;
  bool blamed;
  int64_t blamed_id;
  {
    std::lock_guard<std::mutex> lock(pending_mu_);
    pending_closed_ = true;
    close_error_ = others_error;
    close_text_ = others_text;
    // Taken out under the lock but failed after it is released, since OnAttemptFailed may send
    // again at once and pass through AcquireConnection and AddPending.
    failed.swap(pending_);
    CountLaneCalls(-static_cast<int>(failed.size()));
    blamed = blamed_;
    blamed_id = blamed_id_;
  }
  for (auto& entry : failed) {
    // With calls 7, 8 and 9 waiting and 8 blamed, 8 gets ERESPONSE and the others EFAILEDSOCKET.
    // If the blamed call has already left the map, none gets ERESPONSE.
    const bool its_answer = blamed ? entry.first == blamed_id : failed.size() == 1;
    if (bad_answer && its_answer) {
      entry.second->OnAttemptFailed(this, error, reason);
    } else {
      entry.second->OnAttemptFailed(this, others_error, others_text);
    }
    entry.second->Unref();
  }
}

// Returns 0 with *conn set, perhaps still connecting, or an error with *text. Lookup and creation
// share one lock, so concurrent kSingle calls end up on the same connection.
int AcquireConnection(ServerState* state, const EndPoint& server, ClientConnection::Kind kind,
                      int connect_timeout_ms, std::shared_ptr<ClientConnection>* conn,
                      std::string* text) {
  if (kind != ClientConnection::Kind::kShort) {
    std::lock_guard<std::mutex> lock(state->mu);
    if (kind == ClientConnection::Kind::kSingle) {
      if (state->single && !state->single->closed()) {
        *conn = state->single;
        return 0;
      }
    } else {
      // The connection released last is reused first; those closed while idle are dropped on the
      // way.
      while (!state->idle_pooled.empty()) {
        std::shared_ptr<ClientConnection> idle = std::move(state->idle_pooled.back());
        state->idle_pooled.pop_back();
        if (!idle->closed()) {
          *conn = std::move(idle);
          return 0;
        }
      }
    }
    const int64_t now = MonotonicMs();
    // Checked after the search for an open connection: the down mark holds back new connects, not
    // reuse.
    if (now < state->down_until_ms) {
      *text = "Server " + server.ToString() + " is down (" + state->down_text +
              "); next connect attempt in " + std::to_string(state->down_until_ms - now) + "ms";
      // Never 0, which the caller would take for success.
      return state->down_error != 0 ? state->down_error : EHOSTDOWN;
    }
    *conn = std::make_shared<ClientConnection>(ClientLane(), server, kind, state);
    if (kind == ClientConnection::Kind::kSingle) state->single = *conn;
  } else {
    *conn = std::make_shared<ClientConnection>(ClientLane(), server, kind, state);
  }
  (*conn)->Connect(connect_timeout_ms);
  return 0;
}

void ReleasePooledConnection(std::shared_ptr<ClientConnection> conn) {
  ServerState* state = conn->state();
  {
    std::lock_guard<std::mutex> lock(state->mu);
    // With 100 idle connections already kept, the next one is closed instead.
    if (!conn->closed() && state->idle_pooled.size() < kMaxIdlePooled) {
      state->idle_pooled.push_back(std::move(conn));
      return;
    }
  }
  // Outside the lock, because OnClosed may take the same mutex. `conn` is still held here: it is
  // moved only on the path that returns.
  conn->Close(EUNUSED, "too many idle pooled connections");
}

}  // namespace dovex::orvo::rpc::detail
