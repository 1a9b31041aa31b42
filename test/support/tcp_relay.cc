#include "tcp_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "http2_frames.h"
#include "loopback_port.h"
#include "socket_owner.h"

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
  size_t connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return relayed_;
  }
  size_t requests() const { return requests_.load(); }

  // Hands `command` to the thread and waits until it has been carried out.
  void Command(char command, pid_t pid = 0, const std::string& text = "",
               std::chrono::milliseconds to_server = {}, std::chrono::milliseconds to_client = {}) {
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t mine = ++asked_;
    command_pid_ = pid;
    command_text_ = text;
    command_delays_[0] = to_server;
    command_delays_[1] = to_client;
    if (::write(control_[1], &command, 1) != 1) return;
    done_cv_.wait(lock, [&] { return done_ >= mine; });
  }

  // Waits until the relay holds, or `deadline` has passed.
  bool AwaitHold(std::chrono::milliseconds deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    return held_cv_.wait_for(lock, deadline, [&] { return holding_; });
  }

 private:
  using Clock = std::chrono::steady_clock;
  // Bytes that a delay keeps until `due`.
  struct Delayed {
    Clock::time_point due;
    std::string bytes;
  };
  enum Side { kToServer = 0, kToClient = 1 };

  struct Pair {
    int client;
    int server;
    bool client_closed = false;  // seen while it moves nothing, without reading
    bool black_holed = false;
    Http2ClientFrames frames;    // what the client sent, frame by frame
    std::string held;            // the client's bytes kept by a hold
    size_t held_parsed = 0;      // of held, followed by frames
    std::deque<Delayed> delayed[2];  // bytes on their way to the server [0] and the client [1]
  };

  // How the relay treats a pair now.
  enum class Flow { kMoving, kStill, kAnsweringPings };
  Flow FlowOf(const Pair& pair) {
    if (pair.black_holed) return Flow::kStill;
    if (!Holding()) return Flow::kMoving;
    return answer_pings_ ? Flow::kAnsweringPings : Flow::kStill;
  }

  void Run() {
    while (true) {
      std::vector<pollfd> fds;
      fds.push_back({control_[0], POLLIN, 0});
      fds.push_back({listening_ && !Holding() ? listen_fd_ : -1, POLLIN, 0});
      for (const Pair& pair : pairs_) {
        switch (FlowOf(pair)) {
          case Flow::kMoving:
            fds.push_back({pair.client, POLLIN, 0});
            fds.push_back({pair.server, POLLIN, 0});
            break;
          case Flow::kAnsweringPings:
            fds.push_back({pair.client, POLLIN, 0});
            fds.push_back({-1, 0, 0});
            break;
          case Flow::kStill:
            // Nothing is read: a client's close is only noted.
            fds.push_back({pair.client_closed ? -1 : pair.client, POLLRDHUP, 0});
            fds.push_back({-1, 0, 0});
            break;
        }
      }
      if (::poll(fds.data(), fds.size(), PollTimeoutMs()) < 0) continue;
      if (fds[0].revents != 0) {
        char command = 0;
        if (::read(control_[0], &command, 1) != 1) continue;
        if (command == 'q') return Done();
        Carry(command);
        Done();
        continue;  // the fds polled may be gone
      }
      std::vector<size_t> broken;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& pair = pairs_[i];
        const short client_events = fds[2 + 2 * i].revents;
        const short server_events = fds[3 + 2 * i].revents;
        bool ok = true;
        switch (FlowOf(pair)) {
          case Flow::kMoving:
            ok = FromClient(client_events, pair);
            if (ok && FlowOf(pair) == Flow::kMoving) ok = FromServer(server_events, pair);
            if (ok && FlowOf(pair) == Flow::kMoving) ok = SendDue(pair);
            break;
          case Flow::kAnsweringPings:
            ok = HoldFromClient(client_events, pair);
            break;
          case Flow::kStill:
            if ((client_events & (POLLRDHUP | POLLHUP | POLLERR)) != 0) pair.client_closed = true;
            break;
        }
        if (!ok) broken.push_back(i);
      }
      for (auto it = broken.rbegin(); it != broken.rend(); ++it) {
        ::close(pairs_[*it].client);
        ::close(pairs_[*it].server);
        pairs_.erase(pairs_.begin() + static_cast<std::ptrdiff_t>(*it));
      }
      // Last: a new pair has no entry in the fds polled.
      if (fds[1].revents != 0 && !Holding()) Accept();
      Counted();
    }
  }

  void Carry(char command) {
    switch (command) {
      case 'c': CutNow(); break;
      case 'r': RestoreNow(); break;
      case 'h':
      case 'p': {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_armed_ = true;
        answer_pings_ = command == 'p';
        hold_carrying_ = command_text_;
        break;
      }
      case 'u': hold_armed_ = false; break;
      case 'g': ReleaseNow(); break;
      case 'b': BlackHoleNow(); break;
      case 'e': EndBlackHoleNow(); break;
      case 'd':
        delays_[kToServer] = command_delays_[kToServer];
        delays_[kToClient] = command_delays_[kToClient];
        break;
    }
  }

  // Moves what the server has to the client: false when either side ended.
  bool FromServer(short revents, Pair& pair) {
    if (revents == 0) return true;
    char buffer[64 * 1024];
    const ssize_t got = ::recv(pair.server, buffer, sizeof(buffer), 0);
    return got > 0 && Pass(pair, kToClient, buffer, got);
  }

  // Passes bytes on towards `side`, at once or once its delay has passed
  // (after the bytes that wait already): false when that side ended.
  bool Pass(Pair& pair, Side side, const char* bytes, ssize_t size) {
    std::deque<Delayed>& waiting = pair.delayed[side];
    if (delays_[side].count() == 0 && waiting.empty()) {
      return SendAll(side == kToServer ? pair.server : pair.client, bytes, size);
    }
    waiting.push_back({Clock::now() + delays_[side], std::string(bytes, static_cast<size_t>(size))});
    return true;
  }

  // Sends the delayed bytes whose time has come: false when a side ended.
  static bool SendDue(Pair& pair) {
    const Clock::time_point now = Clock::now();
    for (const Side side : {kToServer, kToClient}) {
      std::deque<Delayed>& waiting = pair.delayed[side];
      while (!waiting.empty() && waiting.front().due <= now) {
        const std::string& bytes = waiting.front().bytes;
        if (!SendAll(side == kToServer ? pair.server : pair.client, bytes.data(),
                     static_cast<ssize_t>(bytes.size()))) {
          return false;
        }
        waiting.pop_front();
      }
    }
    return true;
  }

  // How long a poll may wait: until the first delayed bytes are due (-1:
  // none wait).
  int PollTimeoutMs() {
    bool any = false;
    Clock::time_point first;
    for (const Pair& pair : pairs_) {
      if (FlowOf(pair) != Flow::kMoving) continue;
      for (const auto& waiting : pair.delayed) {
        if (waiting.empty()) continue;
        first = any ? std::min(first, waiting.front().due) : waiting.front().due;
        any = true;
      }
    }
    if (!any) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(first - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(left + 1, 0));
  }

  // Moves what the client has to the server, unless a hold is armed and the
  // bytes carry a DATA frame: they are then kept, and the relay holds.
  bool FromClient(short revents, Pair& pair) {
    if (revents == 0) return true;
    char buffer[64 * 1024];
    const ssize_t got = ::recv(pair.client, buffer, sizeof(buffer), 0);
    if (got <= 0) return false;
    const bool request = CarriesData(buffer, got);
    if (hold_armed_ && request &&
        (hold_carrying_.empty() || std::string_view(buffer, static_cast<size_t>(got)).find(hold_carrying_) !=
                                       std::string_view::npos)) {
      hold_armed_ = false;
      pair.held.assign(buffer, buffer + got);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        holding_ = true;
      }
      held_cv_.notify_all();
      return answer_pings_ ? AnswerPings(pair) : true;
    }
    pair.frames.Pass(buffer, static_cast<size_t>(got));
    if (!Pass(pair, kToServer, buffer, got)) return false;
    if (request) ++requests_;
    return true;
  }

  // Holding with pings answered: keeps what the client sends and answers its
  // pings.
  bool HoldFromClient(short revents, Pair& pair) {
    if (revents == 0) return true;
    char buffer[64 * 1024];
    const ssize_t got = ::recv(pair.client, buffer, sizeof(buffer), 0);
    if (got <= 0) return false;
    pair.held.append(buffer, static_cast<size_t>(got));
    return AnswerPings(pair);
  }

  static bool AnswerPings(Pair& pair) {
    std::string acks;
    pair.frames.Hold(&pair.held, &pair.held_parsed, &acks);
    return acks.empty() || SendAll(pair.client, acks.data(), static_cast<ssize_t>(acks.size()));
  }

  // Whether the bytes hold an HTTP/2 DATA frame with a payload, read frame
  // by frame from their start (a connection's preface carries none).
  static bool CarriesData(const char* bytes, ssize_t size) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    if (size >= 3 && std::string(bytes, 3) == "PRI") return false;
    constexpr ssize_t kHeader = 9;
    for (ssize_t at = 0; at + kHeader <= size;) {
      const ssize_t length = (ssize_t{b[at]} << 16) | (ssize_t{b[at + 1]} << 8) | b[at + 2];
      if (b[at + 3] == 0 && length > 0) return true;  // type 0: DATA
      at += kHeader + length;
    }
    return false;
  }

  void ReleaseNow() {
    if (!Holding()) return;
    for (Pair& pair : pairs_) {
      if (pair.held.empty()) continue;
      // What the client sent past the last frame followed is followed now.
      pair.frames.Pass(pair.held.data() + pair.held_parsed, pair.held.size() - pair.held_parsed);
      SendAll(pair.server, pair.held.data(), static_cast<ssize_t>(pair.held.size()));
      pair.held.clear();
      pair.held_parsed = 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    holding_ = false;
  }

  bool Holding() {
    std::lock_guard<std::mutex> lock(mutex_);
    return holding_;
  }

  // Whether the client of the connection accepted as `client` is the process
  // a black hole is for.
  bool InBlackHole(int client) const {
    if (black_hole_.empty()) return false;
    if (black_hole_.count(0) > 0) return true;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (::getpeername(client, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return false;
    for (const pid_t pid : black_hole_) {
      if (HoldsConnection(pid, ntohs(peer.sin_port), port_)) return true;
    }
    return false;
  }

  void BlackHoleNow() {
    std::lock_guard<std::mutex> lock(mutex_);
    black_hole_.insert(command_pid_);
    for (Pair& pair : pairs_) pair.black_holed = pair.black_holed || InBlackHole(pair.client);
  }

  void EndBlackHoleNow() {
    black_hole_.clear();
    for (Pair& pair : pairs_) pair.black_holed = false;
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
    pairs_.emplace_back();
    pairs_.back().client = client;
    pairs_.back().server = server;
    pairs_.back().black_holed = InBlackHole(client);
  }

  void CloseAll() {
    for (const Pair& pair : pairs_) {
      ::close(pair.client);
      ::close(pair.server);
    }
    pairs_.clear();
  }

  // Publishes how many connections are relayed.
  void Counted() {
    std::lock_guard<std::mutex> lock(mutex_);
    relayed_ = 0;
    for (const Pair& pair : pairs_) relayed_ += pair.client_closed ? 0 : 1;
  }

  void CutNow() {
    CloseAll();
    Counted();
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
  std::vector<Pair> pairs_;    // relay thread only, as the three below
  bool hold_armed_ = false;
  bool answer_pings_ = false;  // by the hold armed or under way
  std::string hold_carrying_;  // what the request the armed hold waits for carries
  std::set<pid_t> black_hole_;  // the processes whose connections move nothing (0: all)
  std::chrono::milliseconds delays_[2] = {};  // relay thread only: kToServer, kToClient
  std::mutex mutex_;  // one command at a time; asked_, done_, command_pid_ and holding_
  std::condition_variable held_cv_;
  bool holding_ = false;
  size_t relayed_ = 0;
  std::atomic<size_t> requests_{0};
  pid_t command_pid_ = 0;     // the process a black hole command names
  std::chrono::milliseconds command_delays_[2] = {};  // what a delay command sets
  std::string command_text_;  // the bytes a hold command waits for
  std::condition_variable done_cv_;
  uint64_t asked_ = 0;
  uint64_t done_ = 0;
  std::thread thread_;
};

TcpRelay::TcpRelay(int target_port) : loop_(std::make_unique<Loop>(target_port)) {}

TcpRelay::~TcpRelay() = default;

bool TcpRelay::ok() const { return loop_->ok(); }

std::string TcpRelay::endpoint() const { return "127.0.0.1:" + std::to_string(loop_->port()); }

int TcpRelay::port() const { return loop_->port(); }

size_t TcpRelay::connections() const { return loop_->connections(); }

size_t TcpRelay::requests() const { return loop_->requests(); }

void TcpRelay::Cut() { loop_->Command('c'); }

void TcpRelay::Restore() { loop_->Command('r'); }

void TcpRelay::ArmHold(Pings pings, const std::string& carrying) {
  loop_->Command(pings == Pings::kAnswered ? 'p' : 'h', 0, carrying);
}

bool TcpRelay::AwaitHold(std::chrono::milliseconds deadline) { return loop_->AwaitHold(deadline); }

bool TcpRelay::HoldAtNextRequest(std::chrono::milliseconds deadline, Pings pings) {
  ArmHold(pings);
  if (loop_->AwaitHold(deadline)) return true;
  loop_->Command('u');
  // It may have held meanwhile.
  return loop_->AwaitHold(std::chrono::milliseconds(0));
}

void TcpRelay::Release() { loop_->Command('g'); }

void TcpRelay::BlackHole(pid_t from) { loop_->Command('b', from); }

void TcpRelay::EndBlackHole() { loop_->Command('e'); }

void TcpRelay::Delay(std::chrono::milliseconds to_server, std::chrono::milliseconds to_client) {
  loop_->Command('d', 0, "", to_server, to_client);
}

}  // namespace dovex::orvo::testing
