#pragma once

// Process-wide settings of the RPC layer, as gflags so that programs can set
// them on the command line or by name (gflags::SetCommandLineOption).
#include <gflags/gflags_declare.h>

namespace dovex::orvo::rpc {

DECLARE_int32(bvar_dump_interval);        // window of per-second counters, seconds
DECLARE_int32(health_check_interval);     // seconds between connect attempts to a failed server
DECLARE_int32(bthread_concurrency);       // worker threads (read when the layer starts)
DECLARE_int64(socket_max_unwritten_bytes);  // write backlog per connection
DECLARE_bool(graceful_quit_on_sigterm);   // SIGTERM asks to quit like SIGINT
DECLARE_int64(max_body_size);             // largest frame body accepted
DECLARE_int64(max_response_body_size);    // server side: largest answer body sent
DECLARE_int32(max_calls_in_flight_per_connection);
DECLARE_int64(max_held_bytes);            // server side: answers unsent and requests unanswered, in all
DECLARE_int64(max_held_bytes_per_peer);   // the same, per peer address
DECLARE_int32(unread_answers_timeout_ms);  // server side: a peer that reads no answer this long is closed  // server side: beyond it a connection is not read

}  // namespace dovex::orvo::rpc
