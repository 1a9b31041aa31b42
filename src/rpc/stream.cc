/*
 * Maps the public stream functions, which work on ids, to detail::Stream objects. Creating and
 * accepting record the new stream's id in the controller, where INVALID_STREAM_ID means a free
 * slot, so a controller carries at most one offered and one accepted stream. Writing, waiting and
 * closing look the id up afresh at each call and answer EINVAL when nothing is found.
 */
#include "rpc/stream.h"

#include <cerrno>

#include "rpc/detail/log.h"
#include "rpc/detail/server_connection.h"
#include "rpc/detail/stream_impl.h"

namespace dovex::orvo::rpc {

using detail::ControllerStreams;

int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options) {
  if (request_stream == nullptr) return -1;
  uint64_t& offered = ControllerStreams::request_stream(cntl);
  if (offered != INVALID_STREAM_ID) {
    RPC_LOG(error) << "StreamCreate: the controller has stream " << offered << " already";
    return -1;
  }
  std::shared_ptr<detail::Stream> stream = detail::NewStream(options != nullptr ? *options : StreamOptions());
  offered = stream->id();
  *request_stream = stream->id();
  return 0;
}

int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options) {
  if (response_stream == nullptr) return -1;
  const std::shared_ptr<detail::Connection>& conn = ControllerStreams::stream_connection(cntl);
  const int64_t remote_id = ControllerStreams::remote_stream_id(cntl);
  uint64_t& accepted = ControllerStreams::accepted_stream(cntl);
  // Both refusals come before NewStream, so a call that cannot accept leaves no stream behind.
  if (!conn || remote_id < 0) {
    RPC_LOG(error) << "StreamAccept: the call offers no stream";
    return -1;
  }
  if (accepted != INVALID_STREAM_ID) {
    RPC_LOG(error) << "StreamAccept: stream " << accepted << " is accepted already";
    return -1;
  }
  std::shared_ptr<detail::Stream> stream = detail::NewStream(options != nullptr ? *options : StreamOptions());
  // Server side, so the connection is a ServerConnection.
  static_cast<detail::ServerConnection*>(conn.get())->TrackAcceptedStream(stream.get());
  if (!stream->Bind(conn, remote_id, ControllerStreams::remote_stream_needs_feedback(cntl))) {
    stream->Discard();  // the connection is gone
    return -1;
  }
  // The id is given out only after Bind has succeeded: on failure the controller's slot stays free
  // and *response_stream is untouched.
  accepted = stream->id();
  *response_stream = stream->id();
  return 0;
}

int StreamWrite(StreamId stream_id, const IOBuf& message) {
  // The shared pointer keeps the stream object alive until Write returns, even when another thread
  // closes the stream meanwhile.
  std::shared_ptr<detail::Stream> stream = detail::FindStream(stream_id);
  return stream ? stream->Write(message) : EINVAL;
}

int StreamWait(StreamId stream_id, const timespec* due_time) {
  std::shared_ptr<detail::Stream> stream = detail::FindStream(stream_id);
  return stream ? stream->Wait(due_time) : EINVAL;
}

int StreamClose(StreamId stream_id) {
  std::shared_ptr<detail::Stream> stream = detail::FindStream(stream_id);
  return stream ? stream->Close() : EINVAL;
}

}  // namespace dovex::orvo::rpc
