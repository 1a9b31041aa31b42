// A port handed out for a server started later stays the test's across the
// server's stops and starts: a server that binds with SO_REUSEADDR (as etcd
// and the master do) listens on it, and no one else binds it, listening or
// not, meanwhile.
#include "loopback_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dovex::orvo::testing {
namespace {

// A socket bound to `port` (with SO_REUSEADDR when `reuse`), listening when
// `listen`; -1 when the bind or listen was refused.
int Bound(int port, bool reuse, bool listen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int on = 1;
  if (reuse) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const sockaddr_in addr = LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 ||
      (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether another program's bind (and listen) of `port` is refused.
bool Refused(int port, bool reuse, bool listen) {
  const int fd = Bound(port, reuse, listen);
  if (fd >= 0) ::close(fd);
  return fd < 0;
}

bool Connects(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in addr = LoopbackAddress(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return connected;
}

TEST(FreeLoopbackPortTest, StaysTheTestsAcrossItsServersStopAndStart) {
  const int port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  EXPECT_NE(FreeLoopbackPort(), port);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // Down: refused, and no other program binds it.
    EXPECT_FALSE(Connects(port));
    EXPECT_TRUE(Refused(port, false, false));
    EXPECT_TRUE(Refused(port, false, true));
    // Up: the test's server serves on it, and no one binds beside it.
    const int server = Bound(port, true, true);
    ASSERT_GE(server, 0);
    EXPECT_TRUE(Connects(port));
    EXPECT_TRUE(Refused(port, true, true));
    ::close(server);
  }
}

}  // namespace
}  // namespace dovex::orvo::testing
