#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <mutex>
#include <thread>

#include "rpc/detail/quit_signal.h"
#include "rpc/flags.h"
#include "rpc/server.h"

namespace dovex::orvo::rpc {

namespace {

std::atomic<bool> g_asked_to_quit{false};
std::atomic<int> g_quit_signal{0};
sem_t g_quit_sem;
// The quick end of a second signal: installed once, taken by one signal.
std::atomic<bool> g_hurry_installed{false};
std::atomic<int> g_hurry_signal{0};
sem_t g_hurry_sem;
std::mutex g_install_mu;
bool g_sigint_installed = false;
bool g_sigterm_installed = false;

// Only records the request: everything else happens on the waiting thread.
// A request made already means the orderly end takes too long for whoever
// signals again: the process's quick end (HurryOnSecondSignal) takes the
// first such signal, else the signal's default action ends the process (it
// is blocked while this runs, so it takes effect on return). The process's own
// request (a leader whose lease lapsed ends itself so) is not such a second
// signal: the orderly end that runs already goes on.
void OnQuitSignal(int signo, siginfo_t* info, void* /*context*/) {
  const bool from_itself = info != nullptr && info->si_code == SI_USER && info->si_pid == getpid();
  if (g_asked_to_quit.exchange(true)) {
    if (from_itself) return;
    int none = 0;
    if (g_hurry_installed.load() && g_hurry_signal.compare_exchange_strong(none, signo)) {
      sem_post(&g_hurry_sem);
      return;
    }
    signal(signo, SIG_DFL);
    raise(signo);
    return;
  }
  g_quit_signal.store(signo);
  sem_post(&g_quit_sem);
}

void Install(int signo) {
  struct sigaction sa {};
  sa.sa_sigaction = &OnQuitSignal;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(signo, &sa, nullptr);
}

void InstallHandlers() {
  std::lock_guard<std::mutex> lock(g_install_mu);
  if (!g_sigint_installed) {
    sem_init(&g_quit_sem, 0, 0);
    Install(SIGINT);
    g_sigint_installed = true;
  }
  if (FLAGS_graceful_quit_on_sigterm && !g_sigterm_installed) {
    Install(SIGTERM);
    g_sigterm_installed = true;
  }
}

}  // namespace

bool IsAskedToQuit() {
  InstallHandlers();
  return g_asked_to_quit.load();
}

void AskToQuit() {
  InstallHandlers();
  g_asked_to_quit.store(true);
  sem_post(&g_quit_sem);
}

void WaitUntilAskedToQuit() {
  while (!IsAskedToQuit()) detail::WaitForQuitRequest(1000);
}

int QuitSignal() { return g_quit_signal.load(); }

void HurryOnSecondSignal(std::function<void(int signo)> hurry) {
  InstallHandlers();
  if (g_hurry_installed.load()) return;
  sem_init(&g_hurry_sem, 0, 0);
  std::thread([hurry = std::move(hurry)] {
    while (sem_wait(&g_hurry_sem) != 0) {
    }
    hurry(g_hurry_signal.load());
  }).detach();
  g_hurry_installed.store(true);
}

namespace detail {

void WaitForQuitRequest(int timeout_ms) {
  InstallHandlers();
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += long(timeout_ms % 1000) * 1000000;
  if (deadline.tv_nsec >= 1000000000) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000;
  }
  while (sem_timedwait(&g_quit_sem, &deadline) != 0 && errno == EINTR) {
  }
}

void ResetQuitRequestForTests() {
  std::lock_guard<std::mutex> lock(g_install_mu);
  g_asked_to_quit.store(false);
  g_quit_signal.store(0);
  if (g_sigint_installed) {
    while (sem_trywait(&g_quit_sem) == 0) {
    }
  }
}

}  // namespace detail
}  // namespace dovex::orvo::rpc
