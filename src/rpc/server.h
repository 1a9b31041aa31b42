#pragma once

#include <google/protobuf/service.h>

#include <functional>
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
  // Calls served at once (from dispatch until `done` has run), over all
  // connections; a call beyond it is answered at once with ELIMIT, without
  // reaching its handler. 0: no limit.
  int max_concurrency = 0;
  // Connections one peer address (an IPv4 address, whatever the port) holds
  // at once. 0: no limit.
  int max_connections_per_peer = 0;
  // Connections the server holds at once, from all peers. Set it below the
  // descriptor limit to keep descriptors for the process's own connections
  // and files. 0: no limit.
  //
  // At either limit, a new connection takes the place of an idle held one:
  // no call in flight, nothing partly read or unsent, no stream. First go
  // those that never completed a request, the oldest first, then those that
  // have rested longest. At max_connections_per_peer the place comes from
  // the newcomer's own address. At max_connections it comes from the
  // addresses that hold the most, heaviest first, among those holding twice
  // as many connections as the newcomer's would or more; from them, a
  // connection partway through its first request with nothing else going
  // on counts as idle and never completed, and one partway through a later
  // request that received no byte for a second goes after the idle ones.
  // When none of them has one to give, an idle one of the newcomer's own
  // address goes: the connection of a light peer never makes room for a
  // heavier one's. Each with a (rate-limited) log line, counted on /status.
  // When none may give way, the new connection is closed as soon as it is
  // accepted, also with a line.
  int max_connections = 0;
  // Milliseconds a peer has to complete a request (a frame of the binary
  // protocol or an HTTP request): its first from the moment it connected,
  // each later one from its first byte. A connection that takes longer while
  // the server waits for its bytes (none of its calls in flight, its reading
  // not paused) is closed; one that rests between complete requests is not.
  // 1,000 such connections are closed a second at most, the rest in later
  // rounds, so that peers reconnecting at once do not come back in a wave
  // that fills the listen queue. <= 0: no limit.
  int request_read_timeout_ms = -1;
  // What /health says after its "OK", one line, such as a dependency the
  // server relies on being in trouble; empty (or an empty answer): "OK"
  // alone. Called for each request of the page on an I/O thread: keep it
  // quick.
  std::function<std::string()> health_note;
  // Gives memory the process no longer uses back to the system (such as
  // tcmalloc's ReleaseFreeMemory); called on the servers' own thread after
  // what the connections held (max_held_bytes) fell by 64 MiB or more, or to
  // 1 MiB or less from 8 MiB or more, once a second at most, so that a
  // flood's answers do not stay with the process. Empty: never.
  std::function<void()> release_free_memory;
};

// Serves protobuf services (generated with cc_generic_services) over the
// standard binary protocol on one "ip:port", and read-only HTTP status pages
// (/health, /vars, /vars/NAME, /status) on the same port.
//
// Handlers run on the layer's worker threads, never on the I/O threads. A
// handler may block its worker (and may make synchronous calls), but the
// workers are few (`bthread_concurrency`): long or blocking work belongs on
// threads of its own, and a handler that holds a worker for more than
// 100 ms is logged (at most once a second).
//
// A handler gets the request parsed and must run `done` exactly once, when
// the response is filled: before it returns, or later from any thread.
// Request, response and controller stay valid until `done` has run, however
// long that takes; nothing on the server side cancels a call or times it
// out (the caller's time-out is the caller's). Several calls of one
// connection are served at once and answered in the order they finish. A
// handler that throws before running `done` has its call answered with
// EINTERNAL (a later `done` is then ignored); the thread goes on.
//
// At the process's descriptor limit the server keeps accepting: it closes
// each connection it cannot keep as soon as it arrives (with a rate-limited
// log line), so that the listening queue never stalls.
//
// Bounded memory: a connection is not read while it has
// `max_calls_in_flight_per_connection` calls in flight or more than half of
// `socket_max_unwritten_bytes` unwritten, and an answer that would pass
// `socket_max_unwritten_bytes` closes its connection. What all connections
// hold together (answers unwritten, requests unanswered) is bounded by
// `max_held_bytes`, and per peer address by `max_held_bytes_per_peer`: past
// either, new work from the heaviest holders waits (HeldBytes); HTTP
// requests are answered one at a time under the same test. A connection
// whose peer reads none of its answers for `unread_answers_timeout_ms` is
// closed.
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
  // been answered, closes all connections, and waits until the handlers of
  // the streams its handlers accepted have returned from on_closed.
  // Returns 0.
  int Join();
  // Join with a bound: stops (when Stop was not called) and waits at most
  // `timeout_ms` for the calls in flight and their handlers. True when they
  // ended in time: then it goes on as Join does, waiting at most the rest of
  // the time for the streams' handlers. False when something was left at the
  // deadline: the server stays stopped, with the connections of the calls
  // still in flight open for their answers. Deleting such a server waits
  // for them, so its owner is expected to end the process instead.
  bool JoinWithin(int timeout_ms);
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
// Once the process has been asked, a further signal of those from another
// process ends it at once, by the signal's default action; one the process
// sends itself changes nothing.
bool IsAskedToQuit();
// Asks the process to quit, as SIGINT does.
void AskToQuit();
// Blocks until the process is asked to quit (installing the handlers as
// IsAskedToQuit does).
void WaitUntilAskedToQuit();
// The signal that asked the process to quit; 0 when it was not asked, or
// was asked by AskToQuit.
int QuitSignal();
// From now on the first further signal from another process runs `hurry`
// with that signal, once, on a thread of its own, instead of its default
// action: the process's quick end (which should end the process; the
// handlers stay, so a signal after that one takes its default action).
void HurryOnSecondSignal(std::function<void(int signo)> hurry);

}  // namespace dovex::orvo::rpc
