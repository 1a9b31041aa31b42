/*
 * Runs the begun-frame side of a benchmark: connections over loopback that each send the start of
 * a frame, under orders read from one pipe and answered on another. BeginFrames handles one count
 * per round. When frames are held, it takes the connections through their calls and frames
 * together, then keeps them until the next int arrives; with reset, BeginAndReset churns them,
 * moving each socket from awaiting to pausing to open. Each round reads two ints and writes two,
 * so the process at the other end must keep the same order.
 */
#include "frame_beginners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// A send may take only part of the bytes, so the loop goes on from the offset reached.
// MSG_NOSIGNAL turns a write to a closed peer into a false return, where SIGPIPE would end the
// process. An empty string returns true without sending.
bool SendAll(int fd, const std::string& bytes) {
  for (size_t off = 0; off < bytes.size();) {
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

void Reset(int fd) {
  // Lingering on with a time of 0 makes close drop unsent data and send an RST, so the socket
  // skips the FIN exchange and TIME_WAIT.
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
  ::close(fd);
}

// The `i`-th connection's first write sent: -1 when it could not.
int Open(const FrameBeginners& how, int i) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because the TCP window scale is agreed in the handshake.
  if (how.receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &how.receive_buffer, sizeof(how.receive_buffer));
  }
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl((127u << 24) | (1u << 8) | uint32_t(1 + i % how.addresses));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(how.port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string first = how.call_apart ? how.call : how.call + how.frame;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 || !SendAll(fd, first)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether an answer (its first bytes at least) came on `fd` within
// `timeout_ms`; what came is read.
bool Answered(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  char sink[4096];
  // Poll also wakes for a closed connection; recv then gives 0 or an error, which does not count
  // as an answer.
  return ::poll(&p, 1, timeout_ms) == 1 && ::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0;
}

// The connections of `awaiting` whose answer came, taken off it; those the
// server closed are closed.
std::vector<int> TakeAnswered(std::vector<int>* awaiting) {
  std::vector<pollfd> polls;
  for (int fd : *awaiting) polls.push_back(pollfd{fd, POLLIN, 0});
  std::vector<int> answered;
  // Returning before the clear leaves the waiting list as it was.
  if (polls.empty() || ::poll(polls.data(), polls.size(), 0) <= 0) return answered;
  awaiting->clear();
  for (const pollfd& p : polls) {
    if (p.revents == 0) {
      awaiting->push_back(p.fd);
    } else if (Answered(p.fd, 0)) {
      answered.push_back(p.fd);
    } else {
      ::close(p.fd);
    }
  }
  return answered;
}

using Clock = std::chrono::steady_clock;

// Begins frames until told, each reset once `count` newer ones are open;
// how many it began.
int BeginAndReset(const FrameBeginners& how, int count, int orders) {
  std::deque<int> open;
  std::vector<int> awaiting;  // their call sent apart, its answer awaited
  // With call_repeats of 3 an entry starts at 2: the first two answers each send another call, the
  // third moves on to the frame.
  std::unordered_map<int, int> calls_left;  // of those, how many calls each still sends after
  std::deque<std::pair<Clock::time_point, int>> pausing;  // their unread calls sent, since
  int began = 0;
  const auto opened = [&](int fd) {
    ++began;
    open.push_back(fd);
    if (int(open.size()) > count) {
      Reset(open.front());
      open.pop_front();
    }
  };
  pollfd told{orders, POLLIN, 0};
  // The order is only polled, never read here; BeginFrames reads it after the return.
  for (int i = 0; ::poll(&told, 1, 0) == 0; ++i) {
    if (int(awaiting.size()) < count) {
      const int fd = Open(how, i);
      if (fd >= 0 && how.call_apart) {
        awaiting.push_back(fd);
        calls_left[fd] = how.call_repeats - 1;
      } else if (fd >= 0) {
        opened(fd);
      }
    }
    const auto begin_frame = [&](int fd) {
      if (SendAll(fd, how.frame)) {
        opened(fd);
      } else {
        Reset(fd);
      }
    };
    // The answered sockets are in a list of their own, so pushing back onto awaiting inside this
    // loop is sound.
    for (int fd : TakeAnswered(&awaiting)) {
      if (int& left = calls_left[fd]; left > 0) {
        --left;
        if (SendAll(fd, how.call)) {
          awaiting.push_back(fd);
        } else {
          Reset(fd);
        }
      } else if (how.unread_calls.empty()) {
        begin_frame(fd);
      } else if (SendAll(fd, how.unread_calls)) {
        pausing.emplace_back(Clock::now(), fd);
      } else {
        Reset(fd);
      }
    }
    const auto paused = Clock::now() - std::chrono::milliseconds(kUnreadPauseMs);
    // Entries are added in time order, so the first one younger than the pause ends the scan.
    while (!pausing.empty() && pausing.front().first <= paused) {
      begin_frame(pausing.front().second);
      pausing.pop_front();
    }
  }
  // A live socket sits in exactly one of these three containers, so the three loops close them
  // all.
  for (int fd : open) Reset(fd);
  for (int fd : awaiting) Reset(fd);
  for (const auto& [since, fd] : pausing) Reset(fd);
  return began;
}

}  // namespace

void BeginFrames(const FrameBeginners& how, int orders, int replies) {
  int count = 0;
  while (ReadInt(orders, &count) && count > 0) {
    int began = 0;
    if (how.reset) {
      WriteInt(replies, count);
      began = BeginAndReset(how, count, orders);
      ReadInt(orders, &count);
    } else {
      std::vector<int> fds;
      for (int i = 0; i < count; ++i) {
        const int fd = Open(how, i);
        if (fd < 0) continue;
        bool answered = !how.call_apart || Answered(fd, 10000);
        for (int n = 1; answered && n < how.call_repeats; ++n) answered = SendAll(fd, how.call) && Answered(fd, 10000);
        // With no unread calls SendAll gets an empty string and succeeds, so only the missing
        // answer can drop the connection here.
        if (how.call_apart && !(answered && SendAll(fd, how.unread_calls))) {
          ::close(fd);
          continue;
        }
        fds.push_back(fd);
      }
      // One sleep serves all connections, since each has sent its unread calls by now.
      if (!how.unread_calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(kUnreadPauseMs));
      std::vector<int> begun;
      for (int fd : fds) {
        if (how.call_apart && !SendAll(fd, how.frame)) {
          ::close(fd);
          continue;
        }
        begun.push_back(fd);
      }
      fds.swap(begun);
      began = int(fds.size());
      WriteInt(replies, began);
      ReadInt(orders, &count);  // the window ended
      for (int fd : fds) ::close(fd);
    }
    WriteInt(replies, began);
  }
  // _exit skips the exit handlers and static destructors this forked child inherited from its
  // parent.
  _exit(0);
}
