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
#include <fstream>
#include <mutex>
#include <string>

namespace dovex::orvo::testing {

namespace {

// Ports handed out lie in [kLowestPort, the first ephemeral port).
constexpr int kLowestPort = 20000;
constexpr int kDefaultEphemeralLow = 32768;
// Test programs of other checkouts on this machine may hold their ports by a
// lock file (flock) in this directory. While it exists, a port is taken only
// with its file's lock as well, so that both kinds of program keep apart;
// where it does not exist, nothing is written.
constexpr char kLockFileDir[] = "/tmp/orvo-test-ports";

int FirstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (!(range >> low) || low <= kLowestPort) return kDefaultEphemeralLow;
  return low;
}

bool Bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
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

// What holds a port for this process: its name, and its lock file if any.
struct Reservation {
  int name = -1;
  int lock_file = kNoLockFile;
  bool held() const { return name >= 0 && lock_file != -1; }
  void Release() {
    if (name >= 0) ::close(name);
    if (lock_file >= 0) ::close(lock_file);
  }
};

Reservation Reserve(int port) {
  Reservation taken;
  taken.name = ReserveName(port);
  if (taken.name >= 0) taken.lock_file = ReserveLockFile(port);
  return taken;
}

}  // namespace

int FreeLoopbackPort() {
  static std::mutex mutex;
  static int next = -1;
  std::lock_guard<std::mutex> guard(mutex);
  const int end = FirstEphemeralPort();
  const int span = end - kLowestPort;
  if (next < 0) {
    // Processes start at different places, so that they rarely meet.
    next = static_cast<int>((static_cast<unsigned>(::getpid()) * 2654435761u) % span);
  }
  for (int tried = 0; tried < span; ++tried) {
    const int port = kLowestPort + next;
    next = (next + 1) % span;
    Reservation taken = Reserve(port);
    // What holds the port stays open for the rest of the process (closed on
    // exec, so that the servers it starts do not hold it).
    if (taken.held() && Bindable(port)) return port;
    taken.Release();
  }
  return 0;
}

}  // namespace dovex::orvo::testing
