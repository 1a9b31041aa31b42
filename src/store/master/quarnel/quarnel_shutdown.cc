#include "store/master/quarnel/quarnel_shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "common/logger.h"
#include "orvo_log.h"
#include "rpc/flags.h"
#include "rpc/server.h"
#include "store/master/common/db_client.h"
#include "store/master/quarnel/quarnel_election.h"
#include "store/master/quarnel/quarnel_timer.h"
#include "store/master/quarnel/quarnel_update.h"

namespace dovex::orvo::store::qn {

namespace {

using std::chrono::milliseconds;

// How long a stopping leader waits for its last store writes.
constexpr std::chrono::seconds kWritesDrainTime{5};

std::string SignalName(int signo) {
  switch (signo) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "signal " + std::to_string(signo);
  }
}

// How long closing the log may take before the process ends without it:
// its sinks' threads drain what is queued, and on a crowded machine that
// took longer than 2 s, and at the trace level under AddressSanitizer
// longer than 5 s. It only bounds a close that hangs.
constexpr milliseconds kLogCloseTime{15000};

// Set once an end is closing the log: any other end then only waits for it.
std::atomic<bool> g_closing{false};

// Every end the process chooses closes the log, so that its file moves to
// the archive with its last line in it. The process's threads (statistics,
// timers, agents' channels, the store client) may still run and log:
// destructors of the process's objects, the logging core among them, would
// run under their feet, so none runs. `end` ends the process; it runs after
// the log is closed, or after kLogCloseTime when closing hangs.
[[noreturn]] void CloseLogAndEnd(void (*end)(int), int code) {
  if (g_closing.exchange(true)) {
    // Another end closes the log and ends the process.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::thread([end, code] {
    std::this_thread::sleep_for(kLogCloseTime);
    end(code);
  }).detach();
  Logger::Close();
  std::fflush(nullptr);
  end(code);
  ::_exit(code);
}

void ExitWith(int status) { ::_exit(status); }

// The signal's default action, as if the process had not caught it.
void DefaultActionOf(int signo) {
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

// Ends the process with status 0 once `after` has passed, whatever still
// runs then.
void EndProcessAfter(milliseconds after) {
  std::thread([after] {
    std::this_thread::sleep_for(after);
    QN_LOG(error) << "Quarnel shutdown did not end within " << after.count()
                  << " ms: the process ends now.";
    CloseLogAndEnd(&ExitWith, 0);
  }).detach();
}

}  // namespace

void QuitOnSignals() {
  rpc::FLAGS_graceful_quit_on_sigterm = true;
  rpc::IsAskedToQuit();  // installs the handlers
  rpc::HurryOnSecondSignal([](int signo) {
    QN_LOG(warning) << "Quarnel got " << SignalName(signo) << " again: it ends now.";
    CloseLogAndEnd(&DefaultActionOf, signo);
  });
}

void ServeUntilAskedToQuit(rpc::Server& server, QuarnelElection& election,
                           const ShutdownBounds& bounds) {
  rpc::WaitUntilAskedToQuit();
  const bool deposed = election.ended_itself();
  const milliseconds calls_wait = deposed ? milliseconds(0) : bounds.calls;
  if (deposed) {
    QN_LOG(warning) << "Quarnel service stops at once: this instance leads no more.";
  } else {
    QN_LOG(info) << "Quarnel got " << SignalName(rpc::QuitSignal())
                 << ": it stops accepting; calls in flight get up to " << calls_wait.count()
                 << " ms to be answered.";
  }
  EndProcessAfter(std::max(bounds.whole, calls_wait));
  const bool calls_ended = server.JoinWithin(
      static_cast<int>(std::min<int64_t>(calls_wait.count(), std::numeric_limits<int>::max())));
  if (!calls_ended) {
    QN_LOG(warning) << "Quarnel service stops with calls still in flight: they end with the process.";
  }

  QN_LOG(info) << "Quarnel service stopping.";
  // The update thread ends its task and the writes it started complete
  // before the leader resigns: they still find the election key their fence
  // compares, rather than failing on the way out (a failed map write stops
  // the process).
  QuarnelTimer::GetInstance().CancelAllEvents();
  QuarnelUpdate::GetInstance().Stop();
  if (!deposed) {
    if (!DBClient::GetInstance().WaitForWrites(kWritesDrainTime)) {
      QN_LOG(warning) << "store writes still out when resigning";
    }
    election.QuarnelLeaderQuit();
  }
  QN_LOG(info) << "Quarnel service stopped.";
  CloseLogAndEnd(&ExitWith, 0);
}

}  // namespace dovex::orvo::store::qn
