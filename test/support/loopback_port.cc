#include "loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace dovex::orvo::testing {

namespace {

// Test programs of other checkouts on this machine may hold their ports by a
// lock file (flock) in this directory. While it exists, a port is taken only
// with its file's lock as well, so that both kinds of program keep apart;
// where it does not exist, nothing is written.
constexpr char kLockFileDir[] = "/tmp/orvo-test-ports";
// Ports the kernel offers that another test process holds by name are set
// aside (still bound, so that it offers others); this many at most.
constexpr int kOffers = 64;

// A socket of 127.0.0.1 on a port the kernel picks among those nothing is
// bound to, with SO_REUSEADDR, not listening; -1 on failure. *port is its
// port.
int BindPlaceholder(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t size = sizeof(addr);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// A socket bound to the port's name in the abstract socket namespace, or -1
// when another process (or this one) holds the name. The name is held while
// the socket is open, so test processes running side by side never pick the
// same port, and a process gives its ports back with its descriptors, crashed
// or not, leaving no file behind.
int ReserveName(int port) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // sun_path[0] stays '\0': an abstract name, not a path.
  const int length = std::snprintf(name.sun_path + 1, sizeof(name.sun_path) - 1,
                                   "orvo-test-port-%d", port);
  const socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&name), size) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The port's lock file, locked, when kLockFileDir exists: its descriptor, or
// -1 when another process holds the lock. kNoLockFile when the directory does
// not exist.
constexpr int kNoLockFile = -2;
int ReserveLockFile(int port) {
  struct stat dir;
  if (::stat(kLockFileDir, &dir) != 0 || !S_ISDIR(dir.st_mode)) return kNoLockFile;
  const std::string path = std::string(kLockFileDir) + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// What holds a port for this process: its bound socket, its name, and its
// lock file if any.
struct Reservation {
  int socket = -1;
  int name = -1;
  int lock_file = kNoLockFile;
  bool held() const { return socket >= 0 && name >= 0 && lock_file != -1; }
  void Release() {
    for (const int fd : {socket, name, lock_file}) {
      if (fd >= 0) ::close(fd);
    }
  }
};

}  // namespace

int FreeLoopbackPort() {
  static std::mutex mutex;
  std::lock_guard<std::mutex> guard(mutex);
  std::vector<Reservation> set_aside;
  int chosen = 0;
  for (int offer = 0; offer < kOffers && chosen == 0; ++offer) {
    Reservation taken;
    int port = 0;
    taken.socket = BindPlaceholder(&port);
    if (taken.socket < 0) break;
    taken.name = ReserveName(port);
    if (taken.name >= 0) taken.lock_file = ReserveLockFile(port);
    // What holds the port stays open for the rest of the process (closed on
    // exec, so that the servers it starts do not hold it).
    if (taken.held()) {
      chosen = port;
    } else {
      set_aside.push_back(taken);
    }
  }
  for (Reservation& offered : set_aside) offered.Release();
  return chosen;
}

}  // namespace dovex::orvo::testing
