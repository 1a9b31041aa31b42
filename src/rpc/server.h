#pragma once

#include <google/protobuf/service.h>

#include <memory>
#include <string>

#include "rpc/endpoint.h"

namespace dovex::orvo::rpc {

namespace detail {
class ServerImpl;
}

enum ServiceOwnership {
  SERVER_OWNS_SERVICE,        // the server deletes the service when it dies
  SERVER_DOESNT_OWN_SERVICE,  // the caller keeps it alive while the server runs
};

struct ServerOptions {
  // Seconds without traffic after which a connection with no call in flight
  // is closed; -1 (or any value <= 0) keeps idle connections open.
  int idle_timeout_sec = -1;
};

// Serves protobuf services (generated with cc_generic_services) over the
// standard binary protocol on one "ip:port", and read-only HTTP status pages
// (/health, /vars, /vars/NAME, /status) on the same port.
//
// Handlers run on the layer's threads: a worker, or, for the last request of
// each read, the I/O thread that read it (no thread is woken for a lone
// request). So a handler should hand long or blocking work to a thread of
// its own and must not make a synchronous call through this layer. A
// handler gets the request parsed and must run `done` exactly once, on any
// thread, when the response is filled; several calls of one connection are
// served at once and answered in the order they finish. A handler that
// throws before running `done` has its call answered with EINTERNAL (a later
// `done` is ignored); the thread goes on.
class Server {
 public:
  Server();
  // Stops and joins a running server, then deletes the services it owns.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds a service before Start. Returns 0, or -1 when the service is null,
  // the server runs already, or a service of the same full name is there.
  int AddService(google::protobuf::Service* service, ServiceOwnership ownership);

  // Listens on "ip:port" (IPv4; port 0 picks a free port, see
  // listen_address). Returns 0, or -1 when the address is bad or taken or
  // the server runs already.
  int Start(const char* ip_and_port, const ServerOptions* options);
  int Start(const std::string& ip_and_port, const ServerOptions* options) {
    return Start(ip_and_port.c_str(), options);
  }

  // Stops accepting connections; calls that arrive from now on are answered
  // with ELOGOFF. Returns 0. `closewait_ms` is accepted for compatibility
  // and ignored: Join waits for every call in flight.
  int Stop(int closewait_ms);
  // Stops (when Stop was not called), waits until every call in flight has
  // been answered, then closes all connections. Returns 0.
  int Join();
  bool IsRunning() const;

  // Serves until the process is asked to quit (SIGINT, or SIGTERM when the
  // flag graceful_quit_on_sigterm is set, or AskToQuit), checking once a
  // second, then stops and joins.
  void RunUntilAskedToQuit();

  // The address being listened on (with the real port when 0 was asked).
  EndPoint listen_address() const;

 private:
  std::shared_ptr<detail::ServerImpl> impl_;
};

// True once the process has been asked to quit. The first call installs the
// handlers of SIGINT (and of SIGTERM when graceful_quit_on_sigterm is set).
bool IsAskedToQuit();
// Asks the process to quit, as SIGINT does.
void AskToQuit();

}  // namespace dovex::orvo::rpc
