#include "rpc/detail/held_connections.h"

#include <algorithm>
#include <utility>

#include "rpc/detail/server_connection.h"

namespace dovex::orvo::rpc::detail {

namespace {

// A look over an address's connections ranks this share of them (a few at
// least), so that its cost spreads over many newcomers under a flood of
// them.
constexpr size_t kRankedShare = 8;
constexpr size_t kRankedAtLeast = 16;
// A ranking older than this is taken anew: connections that turned idle
// since are considered, and the order of the kinds is kept.
constexpr int64_t kRankingLivesMs = 500;
// After a look that found no connection to give way, that address is not
// looked over again for this long.
constexpr int64_t kEmptyLookGapMs = 10;
// An address gives a place to a newcomer of another only when it holds this
// many times as many connections as the newcomer's would: light peers get
// places at once, while heavy ones that reconnect as fast as they are closed
// do not take turns at each other's places.
constexpr int kHeavierTimes = 2;

}  // namespace

HeldConnections::Admission HeldConnections::Admit(const std::shared_ptr<ServerConnection>& conn,
                                                  int64_t now_ms) {
  Admission admission;
  std::lock_guard<std::mutex> lock(mu_);
  const uint32_t ip = conn->peer_ip();
  Peer& peer = peers_[ip];
  MakeRoom(ip, &peer, 1, now_ms, &admission);
  if (admission.full != nullptr && admission.displaced == nullptr) {
    if (peer.conns.empty()) peers_.erase(ip);
    return admission;
  }
  conns_[conn.get()] = Entry{conn, false, ip};
  peer.conns.insert(conn.get());
  Count(ip, &peer, 1);
  admission.admitted = true;
  return admission;
}

void HeldConnections::MakeRoom(uint32_t ip, Peer* peer, int coming, int64_t now_ms, Admission* admission) {
  admission->newcomer_ip = ip;
  if (limits_.per_peer > 0 && peer->held + coming > limits_.per_peer) {
    admission->full = "its address holds max_connections_per_peer";
    admission->limit = limits_.per_peer;
    admission->displaced = NextToGiveWay(peer, false, now_ms);
  } else if (limits_.in_all > 0 && held_ + coming > size_t(limits_.in_all)) {
    admission->full = "the server holds max_connections";
    admission->limit = limits_.in_all;
    admission->displaced = NextToGiveWayInAll(peer, now_ms, &admission->for_a_lighter_peer);
  }
  if (admission->displaced == nullptr) return;
  ServerConnection* displaced = admission->displaced.get();
  Entry& entry = conns_[displaced];
  entry.gave_way = true;
  entry.made_room_for = ip;
  Count(displaced->peer_ip(), &peers_[displaced->peer_ip()], -1);
}

void HeldConnections::Count(uint32_t ip, Peer* peer, int delta) {
  if (peer->held > 0) by_held_.erase({peer->held, ip});
  peer->held += delta;
  held_ += delta;
  if (peer->held > 0) by_held_.insert({peer->held, ip});
}

void HeldConnections::Remove(ServerConnection* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end()) return;
  const bool counted = !it->second.gave_way;
  conns_.erase(it);
  auto peer = peers_.find(conn->peer_ip());
  if (peer == peers_.end()) return;
  peer->second.conns.erase(conn);
  if (counted) Count(peer->first, &peer->second, -1);
  if (peer->second.conns.empty()) peers_.erase(peer);
}

HeldConnections::Admission HeldConnections::Restore(ServerConnection* conn, int64_t now_ms) {
  Admission again;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end() || !it->second.gave_way) return again;
  it->second.gave_way = false;
  Count(conn->peer_ip(), &peers_[conn->peer_ip()], 1);
  // Another gives way in its place, chosen for the same newcomer: else
  // every connection that turns busy as it is chosen (one that had not yet
  // been read, which only a newcomer of its own address takes the place
  // of) would leave the server holding one more, and a crowd that never
  // goes would take it past its limit and its descriptors.
  const uint32_t ip = it->second.made_room_for;
  auto newcomer = peers_.find(ip);
  if (newcomer != peers_.end()) MakeRoom(ip, &newcomer->second, 0, now_ms, &again);
  return again;
}

size_t HeldConnections::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_;
}

std::vector<std::shared_ptr<ServerConnection>> HeldConnections::All() const {
  std::vector<std::shared_ptr<ServerConnection>> all;
  std::lock_guard<std::mutex> lock(mu_);
  all.reserve(conns_.size());
  for (const auto& entry : conns_) {
    if (auto conn = entry.second.conn.lock()) all.push_back(std::move(conn));
  }
  return all;
}

std::shared_ptr<ServerConnection> HeldConnections::NextToGiveWayInAll(Peer* own, int64_t now_ms,
                                                                      bool* a_lighter_peer) {
  const int heavier = kHeavierTimes * (own->held + 1);
  // An address holding no more than an even share of the server's places,
  // shared by the addresses holding any and the newcomer's, keeps them: a
  // node resting between its calls is not made to reconnect for others.
  const int64_t sharing = int64_t(by_held_.size()) + (own->held == 0 ? 1 : 0);
  for (auto it = by_held_.rbegin(); it != by_held_.rend() && it->first >= heavier; ++it) {
    if (it->first * sharing <= int64_t(limits_.in_all)) break;
    auto heavier = peers_.find(it->second);
    if (heavier == peers_.end()) continue;
    if (auto conn = NextToGiveWay(&heavier->second, true, now_ms)) {
      *a_lighter_peer = true;
      return conn;
    }
  }
  return NextToGiveWay(own, false, now_ms);
}

std::shared_ptr<ServerConnection> HeldConnections::NextToGiveWay(Peer* peer, bool a_lighter_peer, int64_t now_ms) {
  Candidates* candidates = a_lighter_peer ? &peer->for_lighter : &peer->for_own;
  const auto next = [&]() -> std::shared_ptr<ServerConnection> {
    while (candidates->next < candidates->ranked.size()) {
      auto conn = candidates->ranked[candidates->next++].lock();
      if (conn == nullptr) continue;
      auto entry = conns_.find(conn.get());
      if (entry != conns_.end() && !entry->second.gave_way &&
          conn->standing(now_ms, a_lighter_peer).yield != ServerConnection::Yield::kNo) {
        return conn;
      }
    }
    return nullptr;
  };
  const int64_t age_ms = now_ms - candidates->taken_ms;
  if (candidates->taken_ms >= 0 && age_ms < kRankingLivesMs) {
    if (auto conn = next()) return conn;
    // A look that found none is not repeated at once.
    if (candidates->ranked.empty() && age_ms < kEmptyLookGapMs) return nullptr;
  }
  Rank(candidates, *peer, a_lighter_peer, now_ms);
  return next();
}

void HeldConnections::Rank(Candidates* candidates, const Peer& peer, bool a_lighter_peer, int64_t now_ms) {
  struct Ranked {
    ServerConnection::Standing standing;
    ServerConnection* conn;
  };
  std::vector<Ranked> ready;
  for (ServerConnection* raw : peer.conns) {
    auto entry = conns_.find(raw);
    if (entry == conns_.end() || entry->second.gave_way) continue;
    auto conn = entry->second.conn.lock();
    if (conn == nullptr) continue;
    const ServerConnection::Standing standing = conn->standing(now_ms, a_lighter_peer);
    if (standing.yield != ServerConnection::Yield::kNo) ready.push_back(Ranked{standing, raw});
  }
  // Only the most ready kind while there are any; connections that become
  // ready after this look wait for the next.
  if (!ready.empty()) {
    const auto kind = std::min_element(ready.begin(), ready.end(), [](const Ranked& a, const Ranked& b) {
                        return a.standing.yield < b.standing.yield;
                      })->standing.yield;
    ready.erase(std::remove_if(ready.begin(), ready.end(), [kind](const Ranked& r) { return r.standing.yield != kind; }),
                ready.end());
  }
  const size_t keep = std::min(ready.size(), std::max(kRankedAtLeast, peer.conns.size() / kRankedShare));
  const auto older = [](const Ranked& a, const Ranked& b) { return a.standing.since_ms < b.standing.since_ms; };
  std::partial_sort(ready.begin(), ready.begin() + keep, ready.end(), older);
  candidates->ranked.clear();
  for (size_t i = 0; i < keep; ++i) candidates->ranked.push_back(conns_[ready[i].conn].conn);
  candidates->next = 0;
  candidates->taken_ms = now_ms;
}

}  // namespace dovex::orvo::rpc::detail
