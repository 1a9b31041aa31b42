/*
 * Reserves the port by keeping a bound socket open from constructor to destructor, with no
 * listen() in between.
 */
#include "unreachable_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace dovex::orvo::testing {

UnreachableAddress::UnreachableAddress() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);
  socklen_t len = sizeof(addr);
  // Port 0 in addr lets the kernel choose one, which getsockname then writes back for address_.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  address_ = "127.0.0.2:" + std::to_string(ntohs(addr.sin_port));
}

UnreachableAddress::~UnreachableAddress() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace dovex::orvo::testing
