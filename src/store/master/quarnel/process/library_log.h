// The libraries' own lines, written into the master's log rather than to
// standard error, where nothing limits or keeps them.
#pragma once

namespace dovex::orvo::store::qn {

// Routes the lines of the RPC layer (bad peers, failed connections; the
// layer limits them per call site itself) and of the protobuf library to the
// master's log. The protobuf library writes a line for every request a peer
// makes it refuse (a text field that is not UTF-8, one line per request): its
// lines are written at most a burst per window (PeerLineLimit), the rest
// counted; a fatal one, which ends the process, always. Call once the
// logger is initialised.
void RouteLibraryLogsToQuarnelLog();

}  // namespace dovex::orvo::store::qn
