// A quarnel master run as a child process for tests and benchmarks: its own
// configuration, log directory and /var/run (a directory bound over /var/run
// in a private mount namespace, so that every instance has its own pid file
// unless two are given the same directory), and helpers to call it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace dovex::orvo::testing {

class MasterProcess {
 public:
  struct Options {
    std::string binary;         // the quarnel executable
    std::string etcd_endpoint;  // host:port
    int port = 0;               // qn_port; 0 picks a free loopback port
    std::string qn_addr_list;   // every master; empty: just this one
    // qn_keep_lease_for_election: the product's own 6 s, which a loaded
    // machine does not let lapse (2 s did, with the leader ending itself).
    int lease_ttl = 6;
    std::string run_dir;        // shared /var/run; empty: a directory of its own
    std::vector<std::string> config_lines;  // "key=value" lines of [quarnel], before the usual ones
    std::vector<std::string> coordinator_lines;  // "key=value" lines of a [coordinator] section (none: no section)
    // Lowest severity the master logs; its log files are flushed per line,
    // except above debug (a benchmark's production-like logging).
    std::string log_severity = "debug";
    // "Key=value" lines of the log settings' section Core, before the usual
    // ones (Filter, FileDir, Target, AutoFlush, Format) of the keys they do
    // not set.
    std::vector<std::string> log_lines;
    std::vector<std::string> flags;  // more command-line flags ("--graceful_quit_on_sigterm")
    // Descriptor limits (RLIMIT_NOFILE) the master starts under; 0 keeps the
    // test's.
    int open_files_soft = 0;
    int open_files_hard = 0;
  };

  // True when this process may make mount namespaces (root with unshare).
  static bool NamespacesAvailable();

  explicit MasterProcess(Options options);
  // Kills the master when it still runs and removes its directory.
  ~MasterProcess();
  MasterProcess(const MasterProcess&) = delete;
  MasterProcess& operator=(const MasterProcess&) = delete;

  // Writes the configuration and starts the master; false when it could not
  // be spawned.
  bool Start();

  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>": the master's listening address and election name.
  std::string address() const;
  const std::string& run_dir() const { return run_dir_; }
  const std::string& config_path() const { return config_; }

  // Sends the master `signal`; SIGSTOP returns once the master has stopped.
  void Signal(int signal);
  // Waits for the master to end: true with *status its exit status (0..255),
  // or 128 + the signal that ended it; false when it still runs at the
  // deadline.
  bool WaitExit(std::chrono::milliseconds deadline, int* status);

  // Everything the master wrote: its log files and its standard output and
  // error.
  std::string Output() const;
  // The log files still in the live folder, not moved to the archive (a
  // master that ended by its own choice leaves none).
  std::vector<std::string> LiveLogFiles() const;
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds deadline) const;
  // Waits until `text` occurs `count` times or more in Output(), or until
  // `deadline` has passed; returns the occurrences last seen. A line about an
  // effect may be written just after a peer sees the effect.
  size_t AwaitOccurrences(const std::string& text, size_t count,
                          std::chrono::milliseconds deadline) const;

  // Something accepts connections on the master's address.
  bool Listening() const;
  // DealClusterInfoRequest: true with the WWN when answered with r = 0. Only
  // a master that does not answer waits out the time-out, which a loaded
  // machine's answers stay well within.
  bool ClusterInfo(std::string* wwn, int timeout_ms = 30000, std::string* failure = nullptr) const;
  // Asks ClusterInfo until it is answered (true) or `deadline` has passed:
  // for a master whose log is not flushed per line, the sign that it serves.
  bool WaitUntilServing(std::chrono::milliseconds deadline) const;
  // DealCommand with `words`; "<failed: text>" when the call failed.
  std::string Console(const std::vector<std::string>& words, int timeout_ms = 10000) const;
  // The body of an HTTP GET of `path` on the master's address; "" on failure.
  std::string HttpGet(const std::string& path) const;

 private:
  Options options_;
  std::string dir_;      // configuration, logs, output
  std::string run_dir_;  // bound over /var/run
  std::string config_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace dovex::orvo::testing
