// Ports for servers a test starts, or starts again, some time after choosing
// the port (etcd, a master process, a server brought back on its old port).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>

namespace dovex::orvo::testing {

// The address 127.0.0.1:port.
inline sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// A TCP port of 127.0.0.1 that nothing was bound to, chosen by the kernel,
// and held by this process until it exits: a socket bound to it with
// SO_REUSEADDR, never listening. A server that binds with SO_REUSEADDR (etcd,
// the master, the RPC layer's server) listens on it beside that socket, and
// while no server listens on it no one else can take it: no outgoing
// connection is given a port bound this way (nor connects to itself through
// it), and a program that binds without SO_REUSEADDR is refused. So it stays
// this test's across a server's stop and start, and a standby's wait, wherever
// other programs on the machine listen. No other test process on the machine
// is handed it while this one lives. 0 when none could be had.
int FreeLoopbackPort();

}  // namespace dovex::orvo::testing
