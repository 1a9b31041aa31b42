#include "rpc/detail/server_call.h"

#include <exception>
#include <utility>

#include "rpc/detail/clock.h"
#include "rpc/detail/frame_codec.h"
#include "rpc/detail/log.h"
#include "rpc/detail/parsed_size.h"
#include "rpc/detail/server_connection.h"
#include "rpc/detail/server_impl.h"
#include "rpc/detail/stream_impl.h"
#include "rpc/errors.h"
#include "rpc/flags.h"

namespace dovex::orvo::rpc::detail {

namespace {

// A handler that holds its worker this long is logged: the workers are few.
constexpr int64_t kSlowHandlerMs = 100;

}  // namespace

ServerCall::ServerCall(std::shared_ptr<ServerConnection> conn, Frame frame, std::atomic<int>* lane_calls)
    : conn_(std::move(conn)),
      frame_(std::move(frame)),
      lane_calls_(lane_calls),
      request_bytes_(int64_t(sizeof(ServerCall)) + int64_t(kFrameHeaderSize) + frame_.meta_size +
                     frame_.payload_size) {}

ServerCall::~ServerCall() {
  delete request_;
  delete response_;
  if (conn_) conn_->CallFinished(held_bytes(), lane_calls_);
}

ServerCall::ParseRoom ServerCall::HoldParsedRequest() {
  const int64_t per_peer = FLAGS_max_held_bytes_per_peer;
  const int64_t bound = per_peer > 0 ? per_peer : FLAGS_max_held_bytes;
  if (bound <= 0) return ParseRoom::kHeld;
  const int64_t parsed = ParsedBytes(method_->request_shape, message_, message_size_, bound);
  if (parsed > bound) {
    cntl_.SetFailed(EREQUEST, "the request of %s would take more than %lld bytes once parsed (%s)",
                    method_->method->full_name().c_str(), static_cast<long long>(bound),
                    per_peer > 0 ? "max_held_bytes_per_peer" : "max_held_bytes");
    return ParseRoom::kRefused;
  }
  // Once waiting, the call may go on on another thread at once.
  waiting_parse_bytes_ = parsed;
  if (!conn_->HoldParse(this, parsed)) return ParseRoom::kWaits;
  parsed_bytes_ = std::exchange(waiting_parse_bytes_, 0);
  return ParseRoom::kHeld;
}

void ServerCall::ParseAndServe() {
  parsed_bytes_ = std::exchange(waiting_parse_bytes_, 0);
  if (conn_->closed()) {
    cntl_.SetFailed(ECLOSE, "the connection closed while the request waited for room to be parsed");
    Serve(nullptr);
    return;
  }
  Serve(Parse());
}

google::protobuf::Service* ServerCall::Parse() {
  request_ = service_->GetRequestPrototype(method_->method).New();
  // Partial parsing and our own check: libprotobuf would log every bad
  // request itself, without a limit.
  if (!request_->ParsePartialFromArray(message_, static_cast<int>(message_size_)) || !request_->IsInitialized()) {
    cntl_.SetFailed(EREQUEST, "Fail to parse request message of %s, request_size=%zu",
                    method_->method->full_name().c_str(), message_size_);
    return nullptr;
  }
  return service_;
}

void ServerCall::ReleaseFrame() {
  // A block of its own (a large frame's) goes with the reference; one cut
  // from the read buffer stays with the buffer, and stays counted.
  const bool own_block = frame_.block && frame_.block.get()->unique();
  frame_.block.reset();
  if (!own_block) return;
  released_bytes_ = int64_t(kFrameHeaderSize) + frame_.meta_size + frame_.payload_size;
  conn_->CallGrew(-released_bytes_);
}

void ServerCall::Process(void* arg) {
  auto* call = static_cast<ServerCall*>(arg);
  if (call->waiting_parse_bytes_ > 0) {
    call->ParseAndServe();
    return;
  }
  // New work of a connection that holds too much waits for it to drain.
  if (call->conn_->Park(call)) return;
  call->Dispatch();
}

void ServerCall::Dispatch() {
  ServerImpl* server = conn_->server();
  const int refusal = server->EnterCall();
  entered_ = true;

  wire::RpcMeta meta;
  std::string why;
  if (!ParseFrameMeta(frame_, FrameKind::kRequest, &meta, &message_, &message_size_, &why)) {
    conn_->CloseOnBadInput(EREQUEST, why);
    answered_ = true;
    server->LeaveCall();
    entered_ = false;
    Unref();
    return;
  }
  correlation_id_ = meta.correlation_id();
  const wire::RpcRequestMeta& req_meta = meta.request();
  cntl_.log_id_ = req_meta.log_id();
  cntl_.remote_side_ = conn_->remote_side();
  cntl_.local_side_ = conn_->local_side();
  cntl_.answers_with_frame_ = true;
  if (req_meta.has_timeout_ms()) cntl_.timeout_ms_ = req_meta.timeout_ms();
  if (meta.has_stream_settings()) {  // the caller offers a stream (StreamAccept)
    cntl_.remote_stream_id_ = meta.stream_settings().stream_id();
    cntl_.remote_stream_needs_feedback_ = meta.stream_settings().need_feedback();
    cntl_.stream_connection_ = conn_;
  }

  const ServiceEntry* service = nullptr;
  if (refusal == ELOGOFF) {
    cntl_.SetFailed(ELOGOFF, "Server is stopping");
  } else if (refusal == ELIMIT) {
    cntl_.SetFailed(ELIMIT, "Reached server's max_concurrency=%d", server->options().max_concurrency);
  } else if ((service = server->FindService(req_meta.service_name())) == nullptr) {
    cntl_.SetFailed(ENOMETHOD, "Fail to find method=%s/%s", req_meta.service_name().c_str(),
                    req_meta.method_name().c_str());
  } else {
    auto it = service->by_name.find(req_meta.method_name());
    if (it == service->by_name.end()) {
      cntl_.SetFailed(ENOMETHOD, "Fail to find method=%s/%s", service->descriptor->full_name().c_str(),
                      req_meta.method_name().c_str());
    } else {
      method_ = it->second;
      if (meta.compress_type() != 0) {
        cntl_.SetFailed(EREQUEST, "compress_type=%d is not supported", meta.compress_type());
      } else {
        service_ = service->service;
        switch (HoldParsedRequest()) {
          case ParseRoom::kWaits:
            return;  // goes on in ParseAndServe
          case ParseRoom::kHeld:
            Serve(Parse());
            return;
          case ParseRoom::kRefused:
            break;
        }
      }
    }
  }
  Serve(nullptr);
}

void ServerCall::Serve(google::protobuf::Service* impl) {
  ServerImpl* server = conn_->server();
  ReleaseFrame();

  if (impl == nullptr) {
    answered_ = true;
    Answer();
    Unref();
    return;
  }
  response_ = impl->GetResponsePrototype(method_->method).New();
  refs_.store(2);  // the dispatch and `done`
  const int64_t start_ms = CoarseMonotonicMs();
  server->EnterHandler();
  // AnswerThrow lets go of the connection, which may hold the server's last
  // reference once it stops: kept here until the handler has left.
  std::shared_ptr<ServerConnection> thrown_from;
  try {
    impl->CallMethod(method_->method, &cntl_, request_, response_, this);
  } catch (const std::exception& e) {
    thrown_from = conn_;
    AnswerThrow(e.what());
  } catch (...) {
    thrown_from = conn_;
    AnswerThrow("a non-standard exception");
  }
  const int64_t held_ms = CoarseMonotonicMs() - start_ms;
  if (held_ms >= kSlowHandlerMs) {
    RPC_LOG(warning) << "the handler of " << method_->method->full_name() << " held an RPC worker for "
                     << held_ms << " ms; long or blocking work belongs on a thread of its own";
  }
  server->LeaveHandler();
  Unref();
}

void ServerCall::AnswerThrow(const char* what) {
  if (answered_.exchange(true)) return;  // `done` ran before the throw
  cntl_.SetFailed(EINTERNAL, "%s threw: %s", method_->method->full_name().c_str(), what);
  RPC_LOG(error) << cntl_.ErrorText();
  Answer();
  // `done` may still run later (the handler may have handed it on), so this
  // record must stay until then; it lets go of the connection now.
  conn_->CallFinished(held_bytes(), lane_calls_);
  conn_.reset();
}

void ServerCall::Run() {
  if (!answered_.exchange(true)) Answer();
  Unref();
}

void ServerCall::Answer() {
  wire::RpcMeta meta;
  meta.set_correlation_id(correlation_id_);
  const google::protobuf::Message* body = nullptr;
  if (!cntl_.Failed() && response_ != nullptr) {
    if (response_->IsInitialized()) {
      body = response_;
    } else {
      cntl_.SetFailed(ERESPONSE, "Missing required fields in response: %s",
                      response_->InitializationErrorString().c_str());
    }
  }
  wire::RpcResponseMeta* res_meta = meta.mutable_response();
  res_meta->set_error_code(cntl_.ErrorCode());
  if (cntl_.Failed()) res_meta->set_error_text(cntl_.ErrorText());
  // The stream the handler accepted goes with a successful answer only.
  std::shared_ptr<Stream> stream;
  if (cntl_.accepted_stream_ != Controller::kNoStream) stream = FindStream(cntl_.accepted_stream_);
  if (stream && !cntl_.Failed()) stream->FillSettings(meta.mutable_stream_settings());

  // Bytes the handler shares go out after the response, with it only.
  std::vector<std::shared_ptr<const std::string>> tail;
  size_t tail_size = 0;
  if (body != nullptr) {
    tail.swap(cntl_.response_bytes_);
    for (const auto& bytes : tail) tail_size += bytes->size();
  }
  size_t size = 0;
  BlockRef frame =
      EncodeFrame(meta, body, uint64_t(FLAGS_max_response_body_size), &size, tail_size);
  if (!frame) {
    cntl_.SetFailed(ERESPONSE, "the response is larger than max_response_body_size");
    res_meta->set_error_code(cntl_.ErrorCode());
    res_meta->set_error_text(cntl_.ErrorText());
    meta.clear_stream_settings();
    tail.clear();
    tail_size = 0;
    frame = EncodeFrame(meta, nullptr, uint64_t(FLAGS_max_response_body_size), &size);
  }
  // Counted before it is sent, so a caller that has its answer finds it
  // counted on /status.
  if (method_ != nullptr) {
    method_->calls << 1;
    if (cntl_.Failed()) method_->errors << 1;
  }
  const int rc = conn_->WriteWithTail(std::move(frame), size, tail);
  size += tail_size;
  if (rc == EOVERCROWDED) {
    // Dropping the answer would leave the caller waiting for nothing: the
    // close fails its calls at once.
    RPC_LOG(warning) << "closing the connection with " << conn_->remote_side() << ": an answer of "
                     << size << " bytes would pass socket_max_unwritten_bytes";
    conn_->Close(EOVERCROWDED, "an answer would pass socket_max_unwritten_bytes");
  }
  if (stream) {
    // Connects after the answer is queued, so its frames follow it.
    if (rc == 0 && !cntl_.Failed()) {
      stream->Connect(/*owns_connection=*/false);
    } else {
      stream->CloseQuietly();
    }
  }
  if (entered_) {
    entered_ = false;
    conn_->server()->LeaveCall();
  }
}

void ServerCall::Unref() {
  if (refs_.fetch_sub(1) == 1) delete this;
}

}  // namespace dovex::orvo::rpc::detail
