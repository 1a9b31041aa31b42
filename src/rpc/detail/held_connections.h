#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace dovex::orvo::rpc::detail {

class ServerConnection;

// The connections a server holds, counted in all and by peer address, and
// the choice of the one that gives its place to a newcomer when the server
// or the newcomer's address holds all it may. As web servers close idle
// keep-alive connections when they run out of slots, a held connection
// gives way when it is idle (no call in flight, nothing partly read or
// unsent, no stream): first those that never completed a request, the
// oldest first, then those that have rested longest. A busy connection is
// never closed for room. Thread-safe.
class HeldConnections {
 public:
  // Connections held at once; 0: no limit.
  struct Limits {
    int in_all = 0;
    int per_peer = 0;
  };
  explicit HeldConnections(Limits limits) : limits_(limits) {}
  HeldConnections(const HeldConnections&) = delete;
  HeldConnections& operator=(const HeldConnections&) = delete;

  struct Admission {
    bool admitted = false;
    // The held connection counted out to make room (it must be closed with
    // ServerConnection::GiveWay); null when there was room or none may give
    // way.
    std::shared_ptr<ServerConnection> displaced;
    const char* full = nullptr;  // the limit that was reached, if one was
    int limit = 0;
  };
  // Counts `conn` (a new connection from conn->peer_ip()) when there is room
  // or a held connection gives way to it; `now_ms` is the monotonic clock.
  Admission Admit(const std::shared_ptr<ServerConnection>& conn, int64_t now_ms);
  // `conn` closed. Unknown connections are ignored.
  void Remove(ServerConnection* conn);
  // `conn` was counted out to make room but turned busy before it could be
  // closed: it counts again (the server may hold one more than its limit
  // until a connection goes).
  void Restore(ServerConnection* conn);

  size_t size() const;
  std::vector<std::shared_ptr<ServerConnection>> All() const;

 private:
  // Connections ready to give way, ranked by one look over a scope (all, or
  // one address's), best first; each is looked at again when its turn comes.
  struct Candidates {
    std::vector<std::weak_ptr<ServerConnection>> ranked;
    size_t next = 0;
    int64_t taken_ms = -1;  // when ranked was taken; -1: never
  };
  struct Entry {
    std::weak_ptr<ServerConnection> conn;
    bool gave_way = false;  // counted out already
  };
  struct Peer {
    int held = 0;  // connections counted
    std::unordered_set<ServerConnection*> conns;
    Candidates candidates;
  };

  // The next connection of `scope` (all when null) that may give way; under
  // mu_.
  std::shared_ptr<ServerConnection> NextToGiveWay(Candidates* candidates, const Peer* scope, int64_t now_ms);
  void Rank(Candidates* candidates, const Peer* scope, int64_t now_ms);
  void CountOut(ServerConnection* conn, Entry* entry);

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<ServerConnection*, Entry> conns_;
  std::unordered_map<uint32_t, Peer> peers_;
  size_t held_ = 0;  // connections counted (not counted out)
  Candidates all_candidates_;
};

}  // namespace dovex::orvo::rpc::detail
