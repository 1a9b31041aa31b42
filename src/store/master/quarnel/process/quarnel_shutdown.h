#pragma once

#include <chrono>

namespace dovex::orvo::rpc {
class Server;
}  // namespace dovex::orvo::rpc

namespace dovex::orvo::store::qn {

class QuarnelElection;

// How long the end of a serving leader may take, from the signal on.
struct ShutdownBounds {
  std::chrono::milliseconds calls{10000};  // for the calls in flight to be answered
  std::chrono::milliseconds whole{30000};  // for everything; then the process ends
};

// From here on SIGINT and SIGTERM (what supervisors send) ask the process to
// quit, and a second one from outside ends it at once: the log is closed,
// then the signal takes its default action (a third one takes it at once;
// the SIGTERM the election raises when the lease lapses during the end lets
// the end go on). The election's end of this instance becomes such a
// SIGTERM too (process_end.h). Until this is called both keep their default
// action, so that a standby, or a master still starting, ends at once. Call
// before the services start, on the main thread.
void QuitOnSignals();

// Serves until the process is asked to quit, then ends the leader in order:
// logs the signal, stops accepting, gives the calls in flight up to
// bounds.calls to be answered, then runs the shutdown steps (timer events
// cancelled, update pool stopped, store writes drained, leadership resigned
// and lease closed), closes the log and ends the process with status 0,
// ending whatever still runs (its objects are not destroyed: threads that
// still run would find them gone).
//
// Nothing can hold the end up for longer than bounds.whole: when that has
// passed, the process closes its log and ends with status 0 all the same.
//
// A leader that ended itself (the election found its lease lost or another
// leader, and raised SIGTERM) leads no more: it waits for no call and runs
// no step that reaches the store, so that it changes nothing.
[[noreturn]] void ServeUntilAskedToQuit(rpc::Server& server, QuarnelElection& election,
                                        const ShutdownBounds& bounds);

}  // namespace dovex::orvo::store::qn
