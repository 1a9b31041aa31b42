// The watch streams' own use of the RPC layer's streams: how one is made and
// how a message is written to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "rpc/controller.h"
#include "rpc/iobuf.h"
#include "rpc/stream.h"

namespace dovex::orvo::common::coordinator::orvoclient {

// Creates the stream that the next call made with cntl offers, with the
// layer's default window, batches of up to 128 messages, handler, and an
// idle period of idle. 0 and *stream_id, or the layer's failure.
int32_t BrpcStreamCreate(rpc::StreamId* stream_id, rpc::Controller& cntl, rpc::StreamInputHandler* handler,
                         std::chrono::milliseconds idle);

// Writes one message; when the window is full waits up to wait for room and
// writes again. 0 on success; otherwise the stream is closed (but for an
// unexpected wait result) and the answer is -13327 when the peer closed it,
// -13321 when the window stayed full, -13325 for an unexpected wait result
// and -13006 when the stream is unknown or a write failed for another reason.
int32_t BrpcStreamWrite(rpc::StreamId stream_id, const rpc::IOBuf& data, std::chrono::milliseconds wait);

// What a failed call's error says: "code=<code>, msg=<text>".
std::string CallFailureText(const rpc::Controller& cntl);

// The heartbeat a client writes: a WatchKeyMessage of type MESSAGE_HEARTBEAT
// and nothing else.
rpc::IOBuf HeartbeatMessage();
// The acknowledgement of one delivered event.
rpc::IOBuf AckMessage(const std::string& key, const std::string& cookie, uint64_t seq, int32_t result);

}  // namespace dovex::orvo::common::coordinator::orvoclient
