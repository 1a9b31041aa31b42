// EchoService (test_service.h) served in a process of its own, for tests
// whose server must not share the test's process: a lowered descriptor
// limit, peers that must be another process. Prints "port <n>" on standard
// output once it serves on a free loopback port, logs the layer's lines on
// standard error, and serves until its standard input closes.
#include <gflags/gflags.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "rpc/server.h"
#include "test_service.h"

DEFINE_int32(max_connections, 0, "ServerOptions::max_connections");
DEFINE_int32(max_connections_per_peer, 0, "ServerOptions::max_connections_per_peer");
DEFINE_int32(request_read_timeout_ms, -1, "ServerOptions::request_read_timeout_ms");
DEFINE_int32(max_open_files, 0, "soft and hard descriptor limit to serve under; 0 keeps the process's");

int main(int argc, char** argv) {
  gflags::ParseCommandLineFlags(&argc, &argv, true);
  namespace rpc = dovex::orvo::rpc;
  if (FLAGS_max_open_files > 0) {
    const rlimit limit{rlim_t(FLAGS_max_open_files), rlim_t(FLAGS_max_open_files)};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::perror("setrlimit");
      return 1;
    }
  }
  rpc::ServerOptions options;
  options.max_connections = FLAGS_max_connections;
  options.max_connections_per_peer = FLAGS_max_connections_per_peer;
  options.request_read_timeout_ms = FLAGS_request_read_timeout_ms;
  orvo_rpc_test::TestServer server(options);
  std::printf("port %d\n", server.server.listen_address().port);
  std::fflush(stdout);
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) > 0) {
  }
  ::_exit(0);  // calls may be in flight: no orderly end is owed
}
