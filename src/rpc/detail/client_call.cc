#include "rpc/detail/client_call.h"

#include <cerrno>
#include <chrono>

#include "rpc/controller.h"
#include "rpc/detail/clock.h"
#include "rpc/detail/frame_codec.h"
#include "rpc/detail/runtime.h"
#include "rpc/errors.h"
#include "rpc/flags.h"

namespace dovex::orvo::rpc::detail {

thread_local std::vector<WorkerPool::Task>* t_deliveries = nullptr;
thread_local std::vector<ClientCall*>* t_wakeups = nullptr;

namespace {

std::atomic<int64_t> g_next_correlation_id{1};

// Up to this many wake-ups are done by the collecting thread itself when no
// worker spins: handing them on would cost it a wake-up of a worker anyway.
constexpr size_t kWakeUpsKeptWithoutSpinner = 2;
constexpr size_t kWakeUpsPerChain = 8;

// Failures of a connection, after which another attempt may succeed. An
// answer the caller cannot take (ERESPONSE: it does not parse, or is larger
// than the channel reads) came from a server that had the request: sending
// it again would have the work done again for the same answer.
bool IsRetryable(int error) {
  return error != ERPCTIMEDOUT && error != EOVERCROWDED && error != EREQUEST &&
         error != ERESPONSE;
}

}  // namespace

void ClientCall::Start(const CallSettings& settings, const google::protobuf::MethodDescriptor* method,
                       Controller* cntl, const google::protobuf::Message* request,
                       google::protobuf::Message* response, google::protobuf::Closure* done) {
  auto* call = new ClientCall();
  call->settings_ = settings;
  call->cntl_ = cntl;
  call->response_ = response;
  call->done_ = done;
  if (cntl->send_guard_) {
    call->send_guard_ = std::make_shared<const std::function<bool()>>(cntl->send_guard_);
  }
  call->start_us_ = MonotonicUs();
  call->correlation_id_ = g_next_correlation_id.fetch_add(1, std::memory_order_relaxed);

  int error = 0;
  std::string text;
  if (cntl->request_stream_ != Controller::kNoStream) {
    call->stream_ = FindStream(cntl->request_stream_);
    if (!call->stream_ || !call->stream_->Offerable()) {
      error = EREQUEST;
      text = "stream " + std::to_string(cntl->request_stream_) + " cannot be offered: it is closed or in use";
      call->stream_.reset();
    }
  }
  if (error != 0) {
  } else if (!request->IsInitialized()) {
    error = EREQUEST;
    text = "Missing required fields in request: " + request->InitializationErrorString();
  } else {
    wire::RpcMeta meta;
    wire::RpcRequestMeta* req_meta = meta.mutable_request();
    req_meta->set_service_name(method->service()->full_name());
    req_meta->set_method_name(method->name());
    if (cntl->log_id() != 0) req_meta->set_log_id(static_cast<int64_t>(cntl->log_id()));
    if (settings.timeout_ms > 0) {
      req_meta->set_timeout_ms(static_cast<int32_t>(std::min<int64_t>(settings.timeout_ms, INT32_MAX)));
    }
    meta.set_correlation_id(call->correlation_id_);
    if (call->stream_) call->stream_->FillSettings(meta.mutable_stream_settings());
    call->request_frame_ =
        EncodeFrame(meta, request, uint64_t(FLAGS_max_body_size), &call->request_size_);
    if (!call->request_frame_) {
      error = EREQUEST;
      text = "the request is larger than max_body_size";
    }
  }

  if (error != 0) {
    call->Claim();
    call->Complete(error, text);
  } else {
    if (settings.timeout_ms > 0) {
      call->deadline_ms_ = MonotonicMs() + settings.timeout_ms;
      if (done != nullptr) {
        call->Ref();  // the timer's
        call->timer_armed_ = true;
        call->timer_.fire = &ClientCall::FireTimer;
        call->timer_.owner = call;
        Runtime::Get().timers().Schedule(
            &call->timer_, std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.timeout_ms));
      }
    }
    call->Issue();
  }
  if (done == nullptr) {
    call->WaitForCompletion();
    call->Finish();
  }
  call->Unref();
}

void ClientCall::Issue() {
  if (send_guard_ && !(*send_guard_)()) {
    if (Claim()) Complete(EREJECT, "not sent: the caller's send guard refused the attempt");
    return;
  }
  std::shared_ptr<ClientConnection> conn;
  std::string text;
  const int rc = AcquireConnection(settings_.state, settings_.server, settings_.kind,
                                   settings_.connect_timeout_ms, &conn, &text);
  if (rc != 0) {
    // The server is known to be down: no point in trying again now.
    if (Claim()) Complete(rc, text);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn_ = conn;
  }
  int close_error = 0;
  if (!conn->AddPending(correlation_id_, this, &close_error, &text)) {
    // It failed before the call could wait on it: the same failure as a
    // close while waiting.
    OnAttemptFailed(conn.get(), close_error, text);
    return;
  }
  if (claimed_.load()) {
    // Timed out while we were registering: do not leave it in the map.
    conn->DropPending(correlation_id_);
    if (settings_.kind != ClientConnection::Kind::kSingle) conn->Close(ERPCTIMEDOUT, "call timed out");
    return;
  }
  // The guard is asked again when the frame leaves: a connection still
  // connecting holds it until then.
  const int wrc = conn->Write(request_frame_, 0, request_size_, send_guard_);
  if (wrc == EOVERCROWDED && conn->DropPending(correlation_id_) && Claim()) {
    Complete(EOVERCROWDED, "too much data waiting to be written to " + settings_.server.ToString());
  }
  // EFAILEDSOCKET: the connection's close fails this attempt.
}

void ClientCall::OnAttemptFailed(ClientConnection* conn, int error, const std::string& text) {
  if (claimed_.load()) return;
  const bool time_left = deadline_ms_ == 0 || MonotonicMs() < deadline_ms_;
  if (IsRetryable(error) && retried_.load(std::memory_order_relaxed) < settings_.max_retry &&
      time_left) {
    retried_.fetch_add(1, std::memory_order_relaxed);
    Issue();
    return;
  }
  if (Claim()) Complete(error, text);
}

void ClientCall::OnResponse(ClientConnection* conn, Frame frame, int error_code,
                            const std::string& error_text, const char* message, size_t message_size,
                            const wire::StreamSettings* stream) {
  if (!Claim()) {
    if (stream != nullptr) ResetRemoteStream(conn, stream->stream_id());
    return;
  }
  local_side_ = conn->local_side();
  if (stream != nullptr) {
    if (error_code == 0 && stream_ &&
        stream_->Bind(std::static_pointer_cast<ClientConnection>(conn->shared_from_this()),
                      stream->stream_id(), stream->need_feedback())) {
      // Connected before the caller learns of the answer, so it may write
      // at once. A short connection lives as long as the stream.
      stream_connected_ = stream_->Connect(settings_.kind == ClientConnection::Kind::kShort);
    } else {
      ResetRemoteStream(conn, stream->stream_id());
    }
  }
  if (error_code == 0) {
    answer_ = std::move(frame);
    message_ = message;
    message_size_ = message_size;
    Complete(0, std::string());
  } else {
    Complete(error_code, error_text.empty() ? "failed without a text" : error_text);
  }
}

void ClientCall::OnTimeout() {
  if (!Claim()) return;
  std::shared_ptr<ClientConnection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = conn_;
  }
  if (conn) conn->DropPending(correlation_id_);
  Complete(ERPCTIMEDOUT, "Reached timeout=" + std::to_string(settings_.timeout_ms) + "ms @" +
                             settings_.server.ToString());
}

void ClientCall::FireTimer(TimerNode* node) {
  ClientCall* call = static_cast<CallTimer*>(node)->owner;
  call->OnTimeout();
  call->Unref();  // the timer's
}

void ClientCall::Complete(int error, const std::string& text) {
  if (timer_armed_ && Runtime::Get().timers().Cancel(&timer_)) Unref();
  error_ = error;
  error_text_ = text;

  std::shared_ptr<ClientConnection> conn;
  {
    std::lock_guard<std::mutex> lock(mu_);
    conn = std::move(conn_);
  }
  // A stream offered by a call that failed, or that the server did not
  // accept, ends here.
  if (stream_ && !stream_connected_) stream_->CloseQuietly();
  if (conn) {
    switch (settings_.kind) {
      case ClientConnection::Kind::kSingle:
        break;
      case ClientConnection::Kind::kShort:
        if (!stream_connected_) conn->Close(ECLOSE, "short connection done");
        break;
      case ClientConnection::Kind::kPooled:
        // After a time-out a late answer may still come: never reuse.
        if (error == ERPCTIMEDOUT || conn->closed()) {
          conn->Close(ECLOSE, "pooled connection dropped");
        } else {
          ReleasePooledConnection(std::move(conn));
        }
        break;
    }
  }

  if (done_ == nullptr) {
    if (t_wakeups != nullptr) {
      Ref();  // the wake-up's
      t_wakeups->push_back(this);
    } else {
      // Whoever completes holds a reference until this returns.
      completed_.Set();
    }
  } else {
    Ref();  // the delivery's
    if (t_deliveries != nullptr) {
      t_deliveries->push_back(WorkerPool::Task{&ClientCall::Deliver, this});
    } else {
      Runtime::Get().workers().Submit(&ClientCall::Deliver, this);
    }
  }
}

void ClientCall::WaitForCompletion() {
  if (completed_.Wait(deadline_ms_)) return;
  OnTimeout();
  // Completed by the time-out just now, or by another path that claimed
  // the call first and is about to set the event.
  completed_.Wait(0);
}

void ClientCall::WakeChain(void* arg) {
  for (auto* call = static_cast<ClientCall*>(arg); call != nullptr;) {
    ClientCall* next = call->wake_next_;
    call->completed_.Set();
    call->Unref();  // the wake-up's
    call = next;
  }
}

void WakeSyncCallers(std::vector<ClientCall*>* calls) {
  const size_t n = calls->size();
  if (n == 0) return;
  WorkerPool& workers = Runtime::Get().workers();
  size_t chains = 0;
  if (n > kWakeUpsKeptWithoutSpinner || workers.HasSpinner()) {
    // Each chain costs a worker's wake-up unless one spins: a few callers
    // per chain keep that cost small beside theirs.
    const size_t wanted = (n + kWakeUpsPerChain - 1) / kWakeUpsPerChain;
    chains = std::min<size_t>(wanted, std::max(workers.IdleHint(), 0));
  }
  thread_local std::vector<WorkerPool::Task> tasks;
  tasks.clear();
  if (chains > 0) {
    // Split the calls into `chains` chains of nearly equal length.
    const size_t per_chain = (n + chains - 1) / chains;
    for (size_t begin = 0; begin < n; begin += per_chain) {
      const size_t end = std::min(n, begin + per_chain);
      for (size_t i = begin; i < end; ++i) (*calls)[i]->wake_next_ = i + 1 < end ? (*calls)[i + 1] : nullptr;
      tasks.push_back(WorkerPool::Task{&ClientCall::WakeChain, (*calls)[begin]});
    }
  } else {
    for (size_t i = 0; i < n; ++i) (*calls)[i]->wake_next_ = i + 1 < n ? (*calls)[i + 1] : nullptr;
    tasks.push_back(WorkerPool::Task{&ClientCall::WakeChain, (*calls)[0]});
  }
  calls->clear();
  const size_t handed = chains > 0 ? workers.SubmitToIdle(tasks.data(), tasks.size()) : 0;
  for (size_t i = handed; i < tasks.size(); ++i) ClientCall::WakeChain(tasks[i].arg);
}

void ClientCall::Finish() {
  Controller* cntl = cntl_;
  cntl->error_code_ = error_;
  cntl->error_text_ = error_text_;
  cntl->retried_count_ = retried_.load(std::memory_order_relaxed);
  cntl->remote_side_ = settings_.server;
  cntl->local_side_ = local_side_;
  if (error_ == 0 && (!response_->ParsePartialFromArray(message_, static_cast<int>(message_size_)) ||
                      !response_->IsInitialized())) {
    cntl->SetFailed(ERESPONSE, "Fail to parse response message of %s, response_size=%zu",
                    response_->GetDescriptor()->full_name().c_str(), message_size_);
  }
  answer_.block.reset();
  cntl->latency_us_ = MonotonicUs() - start_us_;
}

void ClientCall::Deliver(void* arg) {
  auto* call = static_cast<ClientCall*>(arg);
  call->Finish();
  google::protobuf::Closure* done = call->done_;
  call->Unref();
  done->Run();
}

void ClientCall::Unref() {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

}  // namespace dovex::orvo::rpc::detail
