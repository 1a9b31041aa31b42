#include "store/master/quarnel/process/quarnel_shutdown.h"

#include <signal.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>

#include "orvo_log.h"
#include "rpc/flags.h"
#include "rpc/server.h"
#include "store/master/common/db_client.h"
#include "store/master/quarnel/election/process_end.h"
#include "store/master/quarnel/election/quarnel_election.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"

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

// Ends the process with status 0 once `after` has passed, whatever still
// runs then.
void EndProcessAfter(milliseconds after) {
  std::thread([after] {
    std::this_thread::sleep_for(after);
    QN_LOG(error) << "Quarnel shutdown did not end within " << after.count()
                  << " ms: the process ends now.";
    EndProcess(0);
  }).detach();
}

}  // namespace

void QuitOnSignals() {
  rpc::FLAGS_graceful_quit_on_sigterm = true;
  rpc::IsAskedToQuit();  // installs the handlers
  rpc::HurryOnSecondSignal([](int signo) {
    QN_LOG(warning) << "Quarnel got " << SignalName(signo) << " again: it ends now.";
    EndProcessBySignal(signo);
  });
  ServingBegins();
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
  EndProcess(0);
}

}  // namespace dovex::orvo::store::qn
