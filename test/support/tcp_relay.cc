#include "tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "loopback_port.h"

namespace dovex::orvo::testing {

namespace {

// A socket bound to 127.0.0.1:port (0: a free one), not listening: connections
// to it are refused. -1 on failure.
int BindPort(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const sockaddr_in addr = LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof(addr);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

bool SendAll(int fd, const char* data, ssize_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= sent;
  }
  return true;
}

}  // namespace

// One thread polls the port, the relayed connections and a pipe that carries
// the test's commands; a command returns once the thread has carried it out.
class TcpRelay::Loop {
 public:
  explicit Loop(int target_port) : target_port_(target_port) {
    listen_fd_ = BindPort(0);
    if (listen_fd_ < 0 || ::listen(listen_fd_, 128) != 0 || ::pipe2(control_, O_CLOEXEC) != 0) return;
    port_ = BoundPort(listen_fd_);
    thread_ = std::thread([this] { Run(); });
  }

  ~Loop() {
    if (thread_.joinable()) {
      Command('q');
      thread_.join();
    }
    CloseAll();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    for (int fd : control_) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool ok() const { return port_ != 0; }
  int port() const { return port_; }

  // Hands `command` to the thread and waits until it has been carried out.
  void Command(char command) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t mine = ++asked_;
    if (::write(control_[1], &command, 1) != 1) return;
    done_cv_.wait(lock, [&] { return done_ >= mine; });
  }

 private:
  struct Pair {
    int client;
    int server;
  };

  void Run() {
    while (true) {
      std::vector<pollfd> fds;
      fds.push_back({control_[0], POLLIN, 0});
      fds.push_back({listening_ ? listen_fd_ : -1, POLLIN, 0});
      for (const Pair& pair : pairs_) {
        fds.push_back({pair.client, POLLIN, 0});
        fds.push_back({pair.server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents != 0) {
        char command = 0;
        if (::read(control_[0], &command, 1) != 1) continue;
        if (command == 'q') return Done();
        command == 'c' ? CutNow() : RestoreNow();
        Done();
        continue;  // the fds polled may be gone
      }
      std::vector<size_t> broken;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        const Pair& pair = pairs_[i];
        const bool client_ok = Pump(fds[2 + 2 * i].revents, pair.client, pair.server);
        const bool server_ok = Pump(fds[3 + 2 * i].revents, pair.server, pair.client);
        if (!client_ok || !server_ok) broken.push_back(i);
      }
      for (auto it = broken.rbegin(); it != broken.rend(); ++it) {
        ::close(pairs_[*it].client);
        ::close(pairs_[*it].server);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      // Last: a new pair has no entry in the fds polled.
      if (fds[1].revents != 0) Accept();
    }
  }

  // Moves what `from` has to `to`: false when either side ended.
  static bool Pump(short revents, int from, int to) {
    if (revents == 0) return true;
    char buffer[64 * 1024];
    const ssize_t got = ::recv(from, buffer, sizeof(buffer), 0);
    return got > 0 && SendAll(to, buffer, got);
  }

  void Accept() {
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in target = LoopbackAddress(target_port_);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      return;
    }
    pairs_.push_back({client, server});
  }

  void CloseAll() {
    for (const Pair& pair : pairs_) {
      ::close(pair.client);
      ::close(pair.server);
    }
    pairs_.clear();
  }

  void CutNow() {
    CloseAll();
    if (!listening_) return;
    // A listening socket cannot stop listening: a new one holds the port.
    ::close(listen_fd_);
    listen_fd_ = BindPort(port_);
    listening_ = false;
  }

  void RestoreNow() {
    if (listening_ || listen_fd_ < 0) return;
    listening_ = ::listen(listen_fd_, 128) == 0;
  }

  void Done() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++done_;
    done_cv_.notify_all();
  }

  const int target_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool listening_ = true;  // relay thread only, once it runs
  int control_[2] = {-1, -1};
  std::vector<Pair> pairs_;  // relay thread only
  std::mutex mutex_;  // one command at a time; asked_ and done_
  std::condition_variable done_cv_;
  uint64_t asked_ = 0;
  uint64_t done_ = 0;
  std::thread thread_;
};

TcpRelay::TcpRelay(int target_port) : loop_(std::make_unique<Loop>(target_port)) {}

TcpRelay::~TcpRelay() = default;

bool TcpRelay::ok() const { return loop_->ok(); }

std::string TcpRelay::endpoint() const { return "127.0.0.1:" + std::to_string(loop_->port()); }

void TcpRelay::Cut() { loop_->Command('c'); }

void TcpRelay::Restore() { loop_->Command('r'); }

}  // namespace dovex::orvo::testing
