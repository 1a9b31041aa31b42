#include "child_stop.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

namespace dovex::orvo::testing {

bool StopChild(pid_t pid) {
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return false;
  // The child's stop is reported once its whole group has stopped. WNOWAIT
  // leaves an ended child to its owner, and a stop reported here is not
  // reported again once the child continues.
  siginfo_t info{};
  int waited;
  do {
    waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
  } while (waited != 0 && errno == EINTR);
  return waited == 0 && info.si_code == CLD_STOPPED;
}

}  // namespace dovex::orvo::testing
