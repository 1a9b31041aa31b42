#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "rpc/controller.h"
#include "rpc/iobuf.h"

namespace dovex::orvo::rpc {

// Streams: ordered messages, with their boundaries, in both directions
// between a client and a server, beside the calls of one connection.
//
// A client creates a stream on a controller with StreamCreate, then makes a
// call with that controller; the server's handler accepts the stream with
// StreamAccept on its controller before it runs `done`. When the call
// succeeds with the stream accepted, both sides may write; otherwise the
// client's stream is closed. Either side ends it with StreamClose; a closed
// connection ends every stream on it.
//
// A writer may have at most a window of unconsumed bytes at the reader
// (from min_buf_size, growing to max_buf_size while the reader keeps up);
// beyond it StreamWrite answers EAGAIN, and StreamWait waits for room.

// Names one stream in this process; ids are never reused.
using StreamId = uint64_t;
constexpr StreamId INVALID_STREAM_ID = static_cast<StreamId>(-1);

// Receives what arrives on a stream. The calls of one stream come one at a
// time, in order, on the layer's worker threads; on_closed is the last, made
// exactly once, whichever side closed the stream (also when the call failed
// or the server did not accept the stream), after every message received
// before the close. The handler must outlive on_closed.
class StreamInputHandler {
 public:
  virtual ~StreamInputHandler() = default;
  // Up to messages_in_batch messages, oldest first; valid during the call
  // only. The return value is ignored.
  virtual int on_received_messages(StreamId id, IOBuf* const messages[], size_t size) = 0;
  // Nothing was received for idle_timeout_ms since the last call of
  // on_received_messages or on_idle_timeout ended; repeated every idle
  // period while the stream stays silent.
  virtual void on_idle_timeout(StreamId id) = 0;
  virtual void on_closed(StreamId id) = 0;
};

struct StreamOptions {
  // Window of this side's writes: bytes written but not yet consumed by the
  // reader. It starts at min_buf_size and grows to max_buf_size;
  // max_buf_size <= 0 means no limit.
  int min_buf_size = 1024 * 1024;
  int max_buf_size = 2 * 1024 * 1024;
  // <= 0: no idle time-out.
  long idle_timeout_ms = -1;
  // The most messages passed to one on_received_messages call.
  size_t messages_in_batch = 128;
  // Null: what arrives is dropped (a write-only stream).
  StreamInputHandler* handler = nullptr;
};

// Client side: creates a stream to be offered by the next call made with
// `cntl`. Returns 0 and sets *request_stream, or -1 when `cntl` has a
// stream already. The stream is usable once the call has succeeded.
int StreamCreate(StreamId* request_stream, Controller& cntl, const StreamOptions* options);

// Server side, in the handler of a call that offers a stream: accepts it.
// Returns 0 and sets *response_stream, or -1 when the call offers no stream
// or it was accepted already. The stream connects when the call is answered
// with success (writes made before are sent then); a failed answer closes
// it.
int StreamAccept(StreamId* response_stream, Controller& cntl, const StreamOptions* options);

// Writes one message. Returns 0; EAGAIN when the window is full (nothing
// written); EINVAL when the stream is unknown or closed.
int StreamWrite(StreamId stream_id, const IOBuf& message);

// Waits until the window has room. `due_time` is an absolute time of the
// realtime clock (as from clock_gettime(CLOCK_REALTIME)), null for no
// limit. Returns 0; ETIMEDOUT at `due_time`; EINVAL when the stream is
// unknown or closed.
int StreamWait(StreamId stream_id, const timespec* due_time);

// Closes the stream and tells the peer. Returns 0, or EINVAL when the
// stream is unknown or closed already.
int StreamClose(StreamId stream_id);

}  // namespace dovex::orvo::rpc
