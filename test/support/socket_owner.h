// Which process holds a TCP connection's end on loopback, read from /proc:
// how a relay tells apart connections that all come from 127.0.0.1.
#pragma once

#include <sys/types.h>

namespace dovex::orvo::testing {

// Whether process `pid` holds the socket of the connection from
// 127.0.0.1:from_port to 127.0.0.1:to_port (the connecting end).
bool HoldsConnection(pid_t pid, int from_port, int to_port);

}  // namespace dovex::orvo::testing
