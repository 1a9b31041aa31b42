// A coordination client over an in-memory key space, for tests of code that
// stores records (through DBClient or the client itself) without an etcd.
//
// It follows etcd's key-value rules: one store revision per write (a whole
// transaction is one), create and mod revisions and versions per key, ranges
// (a single key, [key, end), from a key with end "\0", prefixes), limits with
// the more flag, compares of transactions (a value compare on a missing key
// fails, as in etcd) and nested transactions. Every result is complete when
// the call returns, so continuations run on the caller's thread.
//
// Not offered: leases, locks, watches, elections (NewElection gives null;
// lease and lock calls answer "not offered"; watcher() is null), revisions in
// the past (WithRev) and sorting (keys come in byte order).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/coordinator/client.h"

namespace dovex::orvo::testing {

class MemoryCoordinationClient : public common::coordinator::Client {
 public:
  struct Record {
    std::string value;
    int64_t create_revision = 0;
    int64_t mod_revision = 0;
    int64_t version = 0;
    int64_t lease = 0;
  };
  using KeySpace = std::map<std::string, Record>;

  MemoryCoordinationClient();
  ~MemoryCoordinationClient() override;

  std::shared_ptr<common::coordinator::Election> NewElection(const std::string& name,
                                                             int64_t lease_id) override;

  // Every later call answers `error` (code and text) and changes nothing,
  // until Heal. For failure paths.
  void FailCalls(common::coordinator::Error error);
  // The next `count` calls take effect, then answer `error`, as calls whose
  // answer was lost.
  void LoseAnswers(common::coordinator::Error error, int count);
  void Heal();

  // A copy of the key space, and the current store revision.
  KeySpace Snapshot() const;
  int64_t revision() const;

 private:
  class Store;
  class MemoryKV;
  class MemoryTxn;

  std::shared_ptr<Store> store_;
};

}  // namespace dovex::orvo::testing
