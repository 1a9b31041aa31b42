#include "loopback_port.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

namespace dovex::orvo::testing {

namespace {

// Ports handed out lie in [kLowestPort, the first ephemeral port).
constexpr int kLowestPort = 20000;
constexpr int kDefaultEphemeralLow = 32768;
// One lock file per port handed out, held (flock) until the process ends:
// test processes running side by side never pick the same port, and a crashed
// one gives its ports back with its descriptors.
constexpr char kLockDir[] = "/tmp/orvo-test-ports";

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

// The descriptor of the port's lock file, locked, or -1 when another
// process (or this one) holds it.
int Reserve(int port) {
  const std::string path = std::string(kLockDir) + "/" + std::to_string(port);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

int FreeLoopbackPort() {
  static std::mutex mutex;
  static int next = -1;
  std::lock_guard<std::mutex> guard(mutex);
  const int end = FirstEphemeralPort();
  const int span = end - kLowestPort;
  if (next < 0) {
    ::mkdir(kLockDir, 01777);
    ::chmod(kLockDir, 01777);
    // Processes start at different places, so that they rarely meet.
    next = static_cast<int>((static_cast<unsigned>(::getpid()) * 2654435761u) % span);
  }
  for (int tried = 0; tried < span; ++tried) {
    const int port = kLowestPort + next;
    next = (next + 1) % span;
    const int lock = Reserve(port);
    if (lock < 0) continue;
    // The lock stays held, its descriptor open, for the rest of the process
    // (closed on exec, so that the servers it starts do not hold it).
    if (Bindable(port)) return port;
    ::close(lock);
  }
  return 0;
}

}  // namespace dovex::orvo::testing
