// StopChild returns only once every thread of the child has stopped, on each
// stop of a child continued in between, and leaves a child that ended to
// its owner.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "child_stop.h"

namespace dovex::orvo::testing {
namespace {

constexpr int kBusyThreads = 4;

// A child whose main thread and kBusyThreads more spin for ever.
pid_t SpawnBusyChild() {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  for (int i = 0; i < kBusyThreads; ++i) {
    std::thread([] {
      for (volatile uint64_t n = 0;; n = n + 1) {
      }
    }).detach();
  }
  for (volatile uint64_t n = 0;; n = n + 1) {
  }
}

// The scheduler state letter of each of `pid`'s threads.
std::string ThreadStates(pid_t pid) {
  std::string states;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream stat(task.path() / "stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t name_end = line.rfind(')');
    if (name_end != std::string::npos && name_end + 2 < line.size()) states += line[name_end + 2];
  }
  return states;
}

TEST(StopChildTest, ReturnsOnceEveryThreadOfTheChildHasStopped) {
  const pid_t child = SpawnBusyChild();
  ASSERT_GT(child, 0);
  while (ThreadStates(child).size() < kBusyThreads + 1) std::this_thread::yield();
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(StopChild(child));
    EXPECT_EQ(ThreadStates(child), std::string(kBusyThreads + 1, 'T'));
    ::kill(child, SIGCONT);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

TEST(StopChildTest, AChildThatEndedIsLeftToItsOwner) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(7);
  ASSERT_GT(child, 0);
  siginfo_t ended{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(StopChild(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7);
}

}  // namespace
}  // namespace dovex::orvo::testing
