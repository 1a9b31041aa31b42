/*
 * Defines the RPC layer's process-wide settings and their defaults. When a change takes effect
 * depends on the reader: a server takes its held-bytes bounds in Start, so a later change reaches
 * only servers started afterwards, while other flags are read again during the run.
 */
#include "rpc/flags.h"

#include <gflags/gflags.h>

namespace dovex::orvo::rpc {

DEFINE_int32(bvar_dump_interval, 10,
             "Seconds of the sliding window over which per-second counters are computed");
DEFINE_int32(health_check_interval, 3,
             "Seconds to wait after a failed connect before connecting to that server again; "
             "<= 0 reconnects at the next call");
DEFINE_int32(bthread_concurrency, 9,
             "Number of worker threads that run handlers and completions; read once, when the "
             "RPC layer starts");
DEFINE_int64(socket_max_unwritten_bytes, 64 * 1024 * 1024,
             "Largest amount of data waiting to be written on one connection; calls beyond it "
             "fail with EOVERCROWDED, and a server connection whose answer would pass it is "
             "closed. A server does not read from a connection with more than half of it unwritten");
// InstallHandlers checks this at each pass of the quit wait, so it can be turned on late; turning
// it off does not remove an installed handler.
DEFINE_bool(graceful_quit_on_sigterm, false,
            "Let SIGTERM ask a server waiting in RunUntilAskedToQuit to quit, like SIGINT");
DEFINE_int64(max_body_size, 64 * 1024 * 1024,
             "Largest frame body accepted from a peer; a bigger frame closes the connection");
// The product is computed as int before widening: 1073741824 fits, but a default twice as large
// needs a 64-bit factor.
DEFINE_int64(max_response_body_size, 1024 * 1024 * 1024,
             "Largest frame body a server answers with (at most 4294967295, what the frame's size "
             "field holds); a bigger answer fails with ERESPONSE. Requests are read up to "
             "max_body_size, however large the answers may be; a client that reads answers above "
             "its own max_body_size raises that");
DEFINE_int64(max_held_bytes, 256 * 1024 * 1024,
             "Bytes one server holds for all its connections together: answers not yet written "
             "and requests read but not yet answered. Past it, a connection holding at least its "
             "share of it (over the connections holding bytes) is not read, and its calls not yet "
             "begun wait, until enough drained; one holding nothing is always served. 0: no bound");
DEFINE_int64(max_held_bytes_per_peer, 64 * 1024 * 1024,
             "As max_held_bytes, for the connections of one peer address together");
// Start derives the sweep period from a quarter of this, kept within 10 to 1000 ms: 30000 / 4 =
// 7500 gives 1000. Each sweep reads the flag afresh, but a server started with no time-out set
// never sweeps.
DEFINE_int32(unread_answers_timeout_ms, 30000,
             "A server connection with answers waiting of which nothing could be written for this "
             "long (its peer reads nothing) is closed, with a rate-limited line; <= 0: never");
DEFINE_int32(max_calls_in_flight_per_connection, 1024,
             "Calls of one server connection served at once; while that many are, the server "
             "reads no more requests from the connection");

}  // namespace dovex::orvo::rpc
