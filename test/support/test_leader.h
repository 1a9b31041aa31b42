// A quarnel leader for tests that reach the master as operators and peers do:
// one etcd for the whole test program, masters started on it and waited for
// until they serve, and the records they keep there.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "master_process.h"

namespace dovex::orvo::common::coordinator {
class Client;
}  // namespace dovex::orvo::common::coordinator

namespace dovex::orvo::testing {

class EtcdServer;

class TestLeader {
 public:
  // The usual bound of a start or an end: far above what a loaded machine
  // needs, since only a failing run waits it out.
  static constexpr std::chrono::seconds kDeadline{60};

  // The test program's etcd, started on the first call (from the test's main
  // thread) and kept until the program ends; null when it does not start.
  static EtcdServer* SharedEtcd();
  // A coordination client of the shared etcd.
  static std::shared_ptr<common::coordinator::Client> EtcdClient();

  // The stored value of `key` ("" when absent), a write and the removal of
  // every key under `prefix`, on the shared etcd.
  static std::string Stored(const std::string& key);
  static bool Store(const std::string& key, const std::string& value);
  static bool ClearKeys(const std::string& prefix);

  // Starts the quarnel `binary` on the shared etcd (or the one
  // options.etcd_endpoint names) with `options` and waits until it serves
  // (or ends). Null, with the reason and the master's output
  // in *failure, when it does not serve within `deadline`.
  static std::unique_ptr<MasterProcess> Start(
      const std::string& binary, MasterProcess::Options options, std::string* failure,
      std::chrono::milliseconds deadline = kDeadline);
  // The same, but a master that ends before it serves is handed back too,
  // with its exit status in *ended (-1 while it serves): for a start-up
  // that may end. Null, with the reason in *failure, when it can not be
  // spawned or neither serves nor ends within `deadline`.
  static std::unique_ptr<MasterProcess> Launch(const std::string& binary,
                                               MasterProcess::Options options, int* ended,
                                               std::string* failure,
                                               std::chrono::milliseconds deadline = kDeadline);

  // Every record under `prefix` on the shared etcd, by key.
  static std::map<std::string, std::string> StoredUnder(const std::string& prefix);

  // Asks the master to quit (SIGINT) and waits for it: true when it ended
  // with status 0, else false with the status and its output in *failure.
  static bool Stop(MasterProcess& master, std::string* failure,
                   std::chrono::milliseconds deadline = kDeadline);

 private:
  // Spawns a master and waits until it serves or ends (*ended its status);
  // null when it can not be spawned or does neither within `deadline`.
  static std::unique_ptr<MasterProcess> StartOnce(const MasterProcess::Options& options,
                                                  int* ended, std::string* failure,
                                                  std::chrono::milliseconds deadline);
};

}  // namespace dovex::orvo::testing
