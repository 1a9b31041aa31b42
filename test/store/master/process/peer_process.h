// What the tests' peer processes share: a fork that dies with the test, and
// connections from a loopback address of their own. A forked peer makes
// async-signal-safe calls only, since the test process has threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace dovex::orvo::testing {

// fork(), with the child killed when the test process ends.
inline pid_t ForkPeer() {
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
  }
  return pid;
}

// The IPv4 address `ip` (dotted) with `port`.
inline sockaddr_in Ipv4(const char* ip, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  return address;
}

// A connection from `local` to `remote`, its receive buffer set to
// `receive_buffer` bytes first when above 0; -1 on failure.
inline int ConnectFrom(const sockaddr_in& local, const sockaddr_in& remote, int receive_buffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof(receive_buffer));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof(remote)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace dovex::orvo::testing
