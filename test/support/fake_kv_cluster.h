// A fake key-value cluster served by the project's RPC layer, for tests of
// the "orvo" coordination backend: three slot masters (a leader, one that
// answers 13212 "current kvmaster is not leader" and one that cannot be
// reached) and a few index servers that share one in-memory key space. Every
// call is counted and its request kept; any method's next answers can be
// scripted (errors, failed calls, empty answers, delays, silence). Key
// watches get their events over RPC streams; the servers answer heartbeats
// (unless silenced), collect acknowledgements and can close the streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fake_call_book.h"
#include "fake_kv_store.h"
#include "unreachable_address.h"

namespace dovex::orvo::testing {

class FakeKvCluster {
 public:
  struct Options {
    int index_servers = 2;
    int32_t all_slots_num = 16;  // the first view deals them out round-robin
  };

  // Starts every server on loopback; ok() tells whether they all started.
  explicit FakeKvCluster(Options options);
  FakeKvCluster() : FakeKvCluster(Options()) {}
  // Sends the answers held back, then stops the servers.
  ~FakeKvCluster();
  FakeKvCluster(const FakeKvCluster&) = delete;
  FakeKvCluster& operator=(const FakeKvCluster&) = delete;

  bool ok() const;

  // The slot masters as a client's endpoints: the one that is not the leader,
  // the unreachable one, then the leader.
  std::string endpoints() const;
  std::string leader_address() const;
  std::string non_leader_address() const;
  std::string unreachable_address() const;
  std::string index_server_address(int i) const;
  // Server names under which calls are counted.
  static constexpr const char* kLeader = "leader";
  static constexpr const char* kNonLeader = "non-leader";
  static std::string IndexServerName(int i) { return "index" + std::to_string(i); }

  // The view the leader hands out from now on: slots_of_server[i] are the
  // slots of index server i.
  void SetView(int64_t version, const std::vector<std::vector<int32_t>>& slots_of_server, int32_t all_slots_num);
  // The version index server i publishes its sub-queue map under (1 at first).
  void SetSubqueueMapVersion(int server, int64_t version);
  // A watcher of key that has no stream: it answers a notification with
  // result once `polls` result queries have been made (never when negative),
  // and is listed by ListWatch until cancelled.
  void AddNotifyWatcher(const std::string& key, const std::string& cookie, int32_t result, int polls);

  // What one accepted watch stream saw, from the server's side.
  struct WatchStreamRecord {
    std::string key;
    std::string cookie;
    bool retry_flag = false;  // accepted for a registration again
    std::vector<std::chrono::steady_clock::time_point> heartbeats;  // received
    std::map<uint64_t, int32_t> acks;  // received: seq -> result
    std::vector<std::string> ack_keys;
    bool closed = false;
  };
  // Every watch stream accepted so far, oldest first.
  std::vector<WatchStreamRecord> watch_streams() const;
  // While silent the servers answer no heartbeat.
  void SilenceWatchStreams(bool silent);
  // While held, the servers read nothing more from the watch streams, so
  // what clients write fills the streams' windows.
  void HoldWatchStreamReaders(bool hold);
  // Closes the open watch streams of key from the server's side.
  void CloseWatchStreams(const std::string& key);
  // The next n watch streams accepted are closed from the server's side as
  // soon as their first heartbeat arrives, as a server that goes away right
  // after a registration does.
  void CloseWatchStreamsAtFirstHeartbeat(int n);
  // Writes bytes as one message on the open watch streams of key.
  void WriteOnWatchStreams(const std::string& key, const std::string& bytes);

  FakeCallBook& book() { return *book_; }
  FakeKvStore& store() { return *store_; }

 private:
  class State;
  class StreamWatcher;
  class SlotMaster;
  class IndexServer;

  std::unique_ptr<FakeCallBook> book_;
  std::unique_ptr<FakeKvStore> store_;
  std::shared_ptr<State> state_;
  std::unique_ptr<SlotMaster> leader_;
  std::unique_ptr<SlotMaster> non_leader_;
  UnreachableAddress unreachable_;
  std::vector<std::unique_ptr<IndexServer>> index_servers_;
};

}  // namespace dovex::orvo::testing
