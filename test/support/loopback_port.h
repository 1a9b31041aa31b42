// Ports for servers a test starts, or starts again, some time after choosing
// the port (etcd, a master process, a server brought back on its old port).
#pragma once

namespace dovex::orvo::testing {

// A TCP port of 127.0.0.1 that nothing is bound to and that no other test
// process on this machine is handed while this process lives; 0 when none is
// left. It lies below the kernel's ephemeral range, so no outgoing connection
// can take it while its server is not listening (a standby waiting for its
// turn, a server being restarted).
int FreeLoopbackPort();

}  // namespace dovex::orvo::testing
