#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace dovex::orvo::rpc::detail {

class ServerConnection;

// The connections a server holds, counted in all and by peer address, and
// the choice of the one that gives its place to a newcomer when the server
// or the newcomer's address holds all it may. As web servers close idle
// keep-alive connections when they run out of slots, a held connection
// gives way when nothing runs for it (ServerConnection::standing): first
// those that never completed a request, the oldest first, then those that
// have rested longest, then those stalled in a request, longest stalled
// first. At the limit of an address, one of its own idle ones gives way. At
// the limit of the server, the places go from the addresses that hold the
// most: the heaviest address with one to give, among those that hold twice
// as many connections as the newcomer's would or more and more than an even
// share of the server's places (shared by the addresses holding any and the
// newcomer's), gives it (one partway through its first request counts as
// never completed then, and one stalled in a later request may go), else an
// idle one of the newcomer's own address; so a light peer's connection
// never makes room for a heavier one's, and an address holding no more than
// its share keeps its resting ones. A busy connection is never closed for
// room.
// Thread-safe.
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
    bool for_a_lighter_peer = false;  // displaced from a heavier address than the newcomer's
    const char* full = nullptr;       // the limit that was reached, if one was
    int limit = 0;
    uint32_t newcomer_ip = 0;  // the address room was made for
  };
  // Counts `conn` (a new connection from conn->peer_ip()) when there is room
  // or a held connection gives way to it; `now_ms` is CoarseMonotonicMs().
  Admission Admit(const std::shared_ptr<ServerConnection>& conn, int64_t now_ms);
  // `conn` closed. Unknown connections are ignored.
  void Remove(ServerConnection* conn);
  // `conn` was counted out to make room but turned busy before it could be
  // closed: it counts again, and the next in line for the same newcomer's
  // address, if any, is counted out in its place (`displaced` of what it
  // returns, closed as an Admit's; else the server holds one more than its
  // limit until a connection goes).
  Admission Restore(ServerConnection* conn, int64_t now_ms);

  size_t size() const;
  std::vector<std::shared_ptr<ServerConnection>> All() const;

 private:
  // Connections of one address ready to give way, ranked by one look over
  // them, best first; each is looked at again when its turn comes. One list
  // for its own newcomers, one for lighter addresses'.
  struct Candidates {
    std::vector<std::weak_ptr<ServerConnection>> ranked;
    size_t next = 0;
    int64_t taken_ms = -1;  // when ranked was taken; -1: never
  };
  struct Entry {
    std::weak_ptr<ServerConnection> conn;
    bool gave_way = false;       // counted out already
    uint32_t made_room_for = 0;  // counted out: the address of the newcomer it made room for
  };
  struct Peer {
    int held = 0;  // connections counted
    std::unordered_set<ServerConnection*> conns;
    Candidates for_own;
    Candidates for_lighter;
  };

  // The next connection of `peer` that may give way to a newcomer of its own
  // address or, with `a_lighter_peer`, of a lighter one; under mu_.
  std::shared_ptr<ServerConnection> NextToGiveWay(Peer* peer, bool a_lighter_peer, int64_t now_ms);
  // The same at the server's limit, for a newcomer of `own`.
  std::shared_ptr<ServerConnection> NextToGiveWayInAll(Peer* own, int64_t now_ms, bool* a_lighter_peer);
  void Rank(Candidates* candidates, const Peer& peer, bool a_lighter_peer, int64_t now_ms);
  // When `coming` more connections of `peer` at `ip` would take it or the
  // server past a limit: the limit in `admission`, and the connection
  // counted out to make room, if one may give way; under mu_.
  void MakeRoom(uint32_t ip, Peer* peer, int coming, int64_t now_ms, Admission* admission);
  // Counts `delta` connections more for `peer` at `ip`.
  void Count(uint32_t ip, Peer* peer, int delta);

  const Limits limits_;
  mutable std::mutex mu_;
  std::unordered_map<ServerConnection*, Entry> conns_;
  std::unordered_map<uint32_t, Peer> peers_;
  // (held, ip) of every address holding connections, lightest first.
  std::set<std::pair<int, uint32_t>> by_held_;
  size_t held_ = 0;  // connections counted (not counted out)
};

}  // namespace dovex::orvo::rpc::detail
