#include "store/master/quarnel/election/process_end.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "common/logger.h"
#include "orvo_log.h"
#include "store/master/common/store_space.h"

namespace dovex::orvo::store::qn {

namespace {

// How long closing the log may take before the process ends without it. It
// only bounds a close that hangs: the sinks' threads first drain what is
// queued, which can take seconds on a crowded machine or under a sanitizer.
constexpr std::chrono::milliseconds kLogCloseTime{15000};

// Set once an end is closing the log: any other end then only waits for it.
std::atomic<bool> g_closing{false};

// Set once SIGTERM asks the process to quit in order.
std::atomic<bool> g_serving{false};

void ExitWith(int status) { ::_exit(status); }

// The signal's default action, as if the process had not caught it.
void DefaultActionOf(int signo) {
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

// `end` ends the process; it runs after the log is closed, or after
// kLogCloseTime when closing hangs.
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

}  // namespace

void EndProcess(int status) { CloseLogAndEnd(&ExitWith, status); }

void EndProcessBySignal(int signo) { CloseLogAndEnd(&DefaultActionOf, signo); }

void EndStartUp(const std::string& failure) {
  const std::string text = StoreSpace::GetInstance().WithCause(failure);
  QN_LOG(error) << text;
  std::cerr << "quarnel: " << text << std::endl;
  EndProcess(kStartFailedStatus);
}

void ServingBegins() { g_serving.store(true); }

void EndThisInstance(const char* why) {
  if (!g_serving.load()) {
    EndStartUp(std::string("Quarnel ends before it serves: ") + why + ".");
  }
  // Once: both events may come (a lost lease is also seen as another
  // leader), and a second SIGTERM would cut short the end the first began.
  static std::atomic<bool> raised{false};
  if (!raised.exchange(true)) ::kill(::getpid(), SIGTERM);
}

}  // namespace dovex::orvo::store::qn
