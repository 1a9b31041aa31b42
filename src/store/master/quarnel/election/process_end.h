#pragma once

#include <string>

namespace dovex::orvo::store::qn {

// Every end the master chooses goes through here, from any thread: the log
// is closed first, so that its file moves to the archive with its last line
// in it, then the process ends. Once one end has begun, any other only waits
// for it. Destructors do not run: the process's threads (the store client's,
// the timers', the update thread) may still run and log, and would find
// their objects gone.

// The status of a master that ends before it serves: a start-up step failed,
// or its election ended it while it was still starting to lead.
constexpr int kStartFailedStatus = 255;

// Closes the log and ends the process with `status`. Should closing the log
// hang, the process ends without it after 15 s.
[[noreturn]] void EndProcess(int status);

// Closes the log, then lets `signo` take its default action.
[[noreturn]] void EndProcessBySignal(int signo);

// A start-up that failed: `failure` as an error line in the log and on
// standard error (so that an operator at a terminal sees why), with a full
// store's cure when that is the cause, then EndProcess(kStartFailedStatus).
[[noreturn]] void EndStartUp(const std::string& failure);

// From here on the process serves: SIGTERM asks it to quit in order. Call
// once the quit handlers are installed.
void ServingBegins();

// The election's end of a leader (its lease lost, its fence's refusal, or
// another instance leads), `why` naming it. A serving leader is asked to quit
// by a SIGTERM of its own (raised once), and ends in order; a leader that
// does not serve yet ends its start-up at once. (A standby's lapse ends
// nothing: it takes a new lease.)
void EndThisInstance(const char* why);

}  // namespace dovex::orvo::store::qn
