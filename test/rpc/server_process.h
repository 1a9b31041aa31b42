#pragma once

// The test server (test_server_main.cc) in a child process, for tests whose
// server must not share the test's process: a lowered descriptor limit, its
// resident memory, peers that must be another process, its log.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "occurrences.h"
#include "rpc/endpoint.h"

namespace orvo_rpc_test {

// How long a server process is awaited: to start, to log a line.
constexpr auto kServerDeadline = std::chrono::seconds(30);

// The first line written to the pipe `fd` ("" when none came in time).
inline std::string ReadLine(int fd) {
  using Clock = std::chrono::steady_clock;
  std::string line;
  const auto end = Clock::now() + kServerDeadline;
  while (line.find('\n') == std::string::npos && Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    char buf[64];
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    line.append(buf, size_t(n));
  }
  return line;
}

// The test server in a child process, with `flags`; killed with the test.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& flags) {
    char pattern[] = "/tmp/orvo-rpc-server-XXXXXX";
    const int log_fd = ::mkstemp(pattern);
    log_path_ = pattern;
    int to_child[2];
    int from_child[2];
    if (log_fd < 0 || ::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::vector<std::string> args = {RPC_TEST_SERVER};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], STDIN_FILENO);
      ::dup2(from_child[1], STDOUT_FILENO);
      ::dup2(log_fd, STDERR_FILENO);
      // Nothing of the test's own (its sockets among them) goes with it: the
      // server counts its descriptors.
      ::close_range(3, ~0U, 0);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(log_fd);
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    const std::string line = ReadLine(from_child[0]);
    ::close(from_child[0]);
    int port = 0;
    if (std::sscanf(line.c_str(), "port %d", &port) == 1) endpoint_ = dovex::orvo::rpc::EndPoint(0x7f000001, port);
  }
  ~ServerProcess() {
    if (stdin_ >= 0) ::close(stdin_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(log_path_.c_str());
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  bool serving() const { return endpoint_.port != 0; }
  pid_t pid() const { return pid_; }
  const dovex::orvo::rpc::EndPoint& endpoint() const { return endpoint_; }
  // Waits until the server has logged `text`.
  bool WaitForLog(const std::string& text) const { return AwaitLog(text) >= 1; }
  // What the server logged so far.
  std::string Log() const {
    std::ifstream in(log_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Waits until `text` occurs `count` times or more in Log() (a line about a
  // close may follow the close a peer saw), kServerDeadline at most; the
  // occurrences last seen.
  size_t AwaitLog(const std::string& text, size_t count = 1) const {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + kServerDeadline;
    for (;;) {
      const size_t seen = dovex::orvo::testing::Occurrences(Log(), text);
      if (seen >= count || Clock::now() >= end) return seen;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string log_path_;
  dovex::orvo::rpc::EndPoint endpoint_;
};

}  // namespace orvo_rpc_test
