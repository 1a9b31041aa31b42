// Stopping a child process for a test, so that it is known to be stopped.
#pragma once

#include <sys/types.h>

namespace dovex::orvo::testing {

// Sends the child `pid` SIGSTOP and returns once every one of its threads
// has stopped. kill() returns before they have: a thread of the child still
// runs for a moment (long, on a loaded machine) and can answer a request
// sent right after. False when the child ended instead; it is left to be
// reaped by its owner's waitpid.
bool StopChild(pid_t pid);

}  // namespace dovex::orvo::testing
