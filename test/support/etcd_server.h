// A real etcd server for tests: started on free loopback ports (held by the
// test process, so that a restart finds them free) with a data directory of
// its own under /tmp, stopped by pid, removed on destruction.
// The server is killed when the thread that started it ends (so also when the
// test process dies): call Start and Restart from the test's main thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "loopback_port.h"

namespace dovex::orvo::testing {

// An interruption of etcd: a stall (SIGSTOP, then SIGCONT) or a kill and a
// start again, `length` after it began.
struct EtcdOutage {
  const char* name;
  bool kill;  // else a stall
  std::chrono::milliseconds length;
};
// The outages a lease of kOutageLeaseTtl must ride out: stalls of 1.5 and
// 3 s, and kills started again at once and 1.5 s later (etcd itself takes a
// second or more to serve again).
inline constexpr EtcdOutage kShortEtcdOutages[] = {
    {"stalled 1.5 s", false, std::chrono::milliseconds(1500)},
    {"stalled 3 s", false, std::chrono::milliseconds(3000)},
    {"killed, started again at once", true, std::chrono::milliseconds(0)},
    {"killed, started again 1.5 s later", true, std::chrono::milliseconds(1500)}};
// Seconds of a lease that outlives each of them with room to spare: a killed
// etcd took 6 s to serve again on a loaded machine, and a keep-alive can be
// late there too.
inline constexpr int kOutageLeaseTtl = 15;

class EtcdServer {
 public:
  struct Options {
    int auth_token_ttl = 0;  // seconds a simple token lives; 0 keeps etcd's default
    int64_t max_request_bytes = 0;  // largest request etcd takes; 0 keeps etcd's 1.5 MiB
    std::vector<std::string> flags{};  // more, such as "--quota-backend-bytes=4194304"
  };
  // A member of a cluster of several (etcd_cluster.h): its name and ports,
  // and every member as etcd's --initial-cluster names them.
  struct Member {
    std::string name;
    int client_port = 0;
    int peer_port = 0;            // it listens on for its peers
    int advertised_peer_port = 0;  // its peers reach it on (a relay's); 0: peer_port
    std::string initial_cluster;
  };

  EtcdServer() = default;
  EtcdServer(const EtcdServer&) = delete;
  EtcdServer& operator=(const EtcdServer&) = delete;
  // Stops the server and removes its directory.
  ~EtcdServer();

  // Starts a new server and waits until it answers a read; false (with
  // Report() on standard error) when it did not come up.
  bool Start(const Options& options);
  bool Start() { return Start(Options()); }
  // Starts a new server as `member` of a cluster, without waiting: it serves
  // once enough members run (WaitUntilServing). False when it could not be
  // spawned.
  bool Launch(const Options& options, const Member& member);
  // Ends the server with SIGTERM and waits for it.
  void Stop();
  // Ends the server with SIGKILL and waits for it.
  void Kill();
  // Stops the running server (SIGSTOP), returning once it has stopped, and
  // lets it go on (SIGCONT): a stall. False when the server had ended.
  bool Pause();
  bool Continue();
  // Starts it again on the same ports and data directory and waits until it
  // answers; false (with Report() on standard error) when it did not.
  bool Restart();
  // Puts the server through `outage` and returns once it is back (for a
  // kill: serving again); false when the server had ended or a killed one
  // did not start again.
  bool Interrupt(const EtcdOutage& outage);

  // host:port of the client listener, as the coordination client takes it.
  std::string endpoint() const;
  int client_port() const { return client_port_; }
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  const std::string& dir() const { return dir_; }

  // Waits until the server answers a read, for at most timeout; false at
  // once when it has ended.
  bool WaitUntilServing(std::chrono::milliseconds timeout);

  // For a test's failure message: whether the server runs or how it ended
  // (something outside the test may end it), and the last lines of its log.
  std::string Report();

 private:
  bool Spawn();
  void Signal(int signal);
  // Reaps the server when it has ended: true, with ended_ saying how.
  bool Ended();

  // Makes the data directory's parent, once.
  bool MakeDir();

  Options options_;
  std::string name_ = "n0";
  std::string initial_cluster_;  // empty: this server alone
  std::string dir_;
  int client_port_ = 0;
  int peer_port_ = 0;
  int advertised_peer_port_ = 0;
  pid_t pid_ = -1;
  std::string ended_;  // how the last server ended, when not by Stop or Kill
};

}  // namespace dovex::orvo::testing
