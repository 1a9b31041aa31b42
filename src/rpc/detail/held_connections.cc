#include "rpc/detail/held_connections.h"

#include <algorithm>
#include <utility>

#include "rpc/detail/server_connection.h"

namespace dovex::orvo::rpc::detail {

namespace {

// A look over the connections ranks this share of them (a few at least), so
// that its cost spreads over many newcomers under a flood of them.
constexpr size_t kRankedShare = 8;
constexpr size_t kRankedAtLeast = 16;
// A ranking older than this is taken anew: connections that turned idle
// since are considered, and the order of the two kinds is kept.
constexpr int64_t kRankingLivesMs = 500;
// After a look that found no connection to give way, newcomers are turned
// away without another look for this long.
constexpr int64_t kEmptyLookGapMs = 10;

}  // namespace

HeldConnections::Admission HeldConnections::Admit(const std::shared_ptr<ServerConnection>& conn,
                                                  int64_t now_ms) {
  Admission admission;
  std::lock_guard<std::mutex> lock(mu_);
  Peer& peer = peers_[conn->peer_ip()];
  if (limits_.per_peer > 0 && peer.held >= limits_.per_peer) {
    admission.full = "its address holds max_connections_per_peer";
    admission.limit = limits_.per_peer;
    admission.displaced = NextToGiveWay(&peer.candidates, &peer, now_ms);
  } else if (limits_.in_all > 0 && held_ >= size_t(limits_.in_all)) {
    admission.full = "the server holds max_connections";
    admission.limit = limits_.in_all;
    admission.displaced = NextToGiveWay(&all_candidates_, nullptr, now_ms);
  }
  if (admission.full != nullptr && admission.displaced == nullptr) {
    if (peer.conns.empty()) peers_.erase(conn->peer_ip());
    return admission;
  }
  if (admission.displaced != nullptr) CountOut(admission.displaced.get(), &conns_[admission.displaced.get()]);
  conns_[conn.get()] = Entry{conn, false};
  peer.conns.insert(conn.get());
  ++peer.held;
  ++held_;
  admission.admitted = true;
  return admission;
}

void HeldConnections::CountOut(ServerConnection* conn, Entry* entry) {
  entry->gave_way = true;
  --held_;
  --peers_[conn->peer_ip()].held;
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
  if (counted) {
    --peer->second.held;
    --held_;
  }
  if (peer->second.conns.empty()) peers_.erase(peer);
}

void HeldConnections::Restore(ServerConnection* conn) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = conns_.find(conn);
  if (it == conns_.end() || !it->second.gave_way) return;
  it->second.gave_way = false;
  ++held_;
  ++peers_[conn->peer_ip()].held;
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

std::shared_ptr<ServerConnection> HeldConnections::NextToGiveWay(Candidates* candidates, const Peer* scope,
                                                                 int64_t now_ms) {
  const auto next_idle = [this, candidates]() -> std::shared_ptr<ServerConnection> {
    while (candidates->next < candidates->ranked.size()) {
      auto conn = candidates->ranked[candidates->next++].lock();
      if (conn == nullptr) continue;
      auto entry = conns_.find(conn.get());
      if (entry != conns_.end() && !entry->second.gave_way && conn->standing().idle) return conn;
    }
    return nullptr;
  };
  const int64_t age_ms = now_ms - candidates->taken_ms;
  if (candidates->taken_ms >= 0 && age_ms < kRankingLivesMs) {
    if (auto conn = next_idle()) return conn;
    // A look that found none is not repeated at once.
    if (candidates->ranked.empty() && age_ms < kEmptyLookGapMs) return nullptr;
  }
  Rank(candidates, scope, now_ms);
  return next_idle();
}

void HeldConnections::Rank(Candidates* candidates, const Peer* scope, int64_t now_ms) {
  struct Ranked {
    bool never_completed;
    int64_t since_ms;
    ServerConnection* conn;
  };
  std::vector<Ranked> idle;
  const auto consider = [&idle](ServerConnection* raw, const Entry& entry) {
    if (entry.gave_way) return;
    auto conn = entry.conn.lock();
    if (conn == nullptr) return;
    const ServerConnection::Standing standing = conn->standing();
    if (standing.idle) idle.push_back(Ranked{standing.never_completed, standing.since_ms, raw});
  };
  if (scope == nullptr) {
    for (const auto& entry : conns_) consider(entry.first, entry.second);
  } else {
    for (ServerConnection* raw : scope->conns) {
      auto entry = conns_.find(raw);
      if (entry != conns_.end()) consider(raw, entry->second);
    }
  }
  // Those that never completed a request go first while there are any;
  // connections that become idle after this look wait for the next.
  const bool any_never = std::any_of(idle.begin(), idle.end(), [](const Ranked& r) { return r.never_completed; });
  if (any_never) {
    idle.erase(std::remove_if(idle.begin(), idle.end(), [](const Ranked& r) { return !r.never_completed; }),
               idle.end());
  }
  const size_t scope_size = scope == nullptr ? conns_.size() : scope->conns.size();
  const size_t keep = std::min(idle.size(), std::max(kRankedAtLeast, scope_size / kRankedShare));
  const auto older = [](const Ranked& a, const Ranked& b) { return a.since_ms < b.since_ms; };
  std::partial_sort(idle.begin(), idle.begin() + keep, idle.end(), older);
  candidates->ranked.clear();
  for (size_t i = 0; i < keep; ++i) candidates->ranked.push_back(conns_[idle[i].conn].conn);
  candidates->next = 0;
  candidates->taken_ms = now_ms;
}

}  // namespace dovex::orvo::rpc::detail
