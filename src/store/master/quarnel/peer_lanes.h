#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace dovex::orvo::store::qn {

// The IPv4 address (host order) a call comes from; 0 for a call from no
// address, all such calls counting as one peer's.
using PeerAddress = uint32_t;

// Calls from outside waiting for one thread, one queue per peer address,
// served in turn: the next call is the oldest of the peer after the one
// served last, so that a caller waits for a call of each other peer, not
// for all that a flood queued before it.
//
// Room is shared between the same peers. A call is admitted while the calls
// waiting and what their requests hold stay within the bounds. Past one of
// them, the newest calls of the heaviest holder (by that bound) give way to
// a call from a peer that would still hold less than that holder with it,
// as many as make room; a call from a heaviest holder is refused, and so is
// one past both bounds. So whatever a few peers send, the others keep their
// share of the room (the bound over the peers with calls waiting), and a
// peer holding nothing gets a call in that is not larger than half what the
// heaviest holds. A call alone is admitted whatever its request holds.
//
// Further slices of admitted work wait in a queue of their own that takes
// its turn with the peers: they count against the bounds, but never give way
// and are never refused.
//
// Not thread-safe: its owner's lock guards it.
template <typename Item>
class PeerLanes {
 public:
  struct Bounds {
    size_t calls = 0;
    size_t bytes = 0;
  };

  // A call taken out, as PutBack wants it.
  struct Taken {
    Item item;
    PeerAddress peer = 0;
    size_t bytes = 0;
    bool slice = false;
  };

  PeerLanes() = default;
  PeerLanes(const PeerLanes&) = delete;
  PeerLanes& operator=(const PeerLanes&) = delete;

  bool empty() const { return turns_.empty(); }
  size_t calls() const { return calls_; }
  size_t bytes() const { return bytes_; }
  // Peers with calls waiting.
  size_t peers() const { return lanes_.size(); }

  // Queues `item` from `peer`, whose request holds `bytes`, when it fits
  // within `bounds`, if need be once a heavier holder's newest calls gave way
  // to it: those are appended to `displaced`, for their callers to be told.
  // False when `item` is refused; then nothing gave way.
  bool Admit(PeerAddress peer, Item item, size_t bytes, const Bounds& bounds, std::vector<Item>* displaced);

  // Queues a further slice of admitted work.
  void AddSlice(Item item);

  // Takes the next call in turn; the lanes must not be empty.
  Taken Next();

  // Puts back what Next took, first in its queue and its queue first in turn.
  void PutBack(Taken taken);

  // Takes every call, in no particular order.
  std::vector<Item> TakeAll();

 private:
  struct Entry {
    Item item;
    size_t bytes;
  };
  struct Lane {
    PeerAddress peer = 0;
    std::deque<Entry> entries;
    size_t bytes = 0;
    typename std::list<Lane*>::iterator turn;  // valid while entries are waiting
  };
  // Holders by what they hold (only what is above 0), heaviest last.
  using Index = std::set<std::pair<size_t, PeerAddress>>;

  bool IsSlices(const Lane& lane) const { return &lane == &slices_; }
  // Makes room for a call of `bytes` from `peer` past one bound (of calls
  // when `by_calls`, else of bytes) with the newest calls of the heaviest
  // holder by it, as long as that holder holds more than `peer` would with
  // the call. False, with nothing moved, when it cannot.
  bool MakeRoom(PeerAddress peer, size_t bytes, const Bounds& bounds, bool by_calls,
                std::vector<Item>* displaced);
  Lane& LaneOf(PeerAddress peer);
  void Push(Lane& lane, Entry entry, bool front);
  Entry Pop(Lane& lane, bool front);
  // Moves `peer` in `index` from `from` to `to`.
  static void Reindex(Index& index, PeerAddress peer, size_t from, size_t to);

  std::unordered_map<PeerAddress, Lane> lanes_;  // peers with calls waiting
  Lane slices_;
  std::list<Lane*> turns_;  // lanes with calls waiting, the next to serve first
  Index by_calls_;
  Index by_bytes_;
  size_t calls_ = 0;
  size_t bytes_ = 0;
};

template <typename Item>
bool PeerLanes<Item>::Admit(PeerAddress peer, Item item, size_t bytes, const Bounds& bounds,
                            std::vector<Item>* displaced) {
  const bool calls_past = calls_ >= bounds.calls;
  const bool bytes_past = bytes_ > 0 && bytes_ + bytes > bounds.bytes;
  if (calls_past && bytes_past) return false;
  if ((calls_past || bytes_past) && !MakeRoom(peer, bytes, bounds, calls_past, displaced)) {
    return false;
  }
  Push(LaneOf(peer), Entry{std::move(item), bytes}, /*front=*/false);
  return true;
}

template <typename Item>
bool PeerLanes<Item>::MakeRoom(PeerAddress peer, size_t bytes, const Bounds& bounds,
                               bool by_calls, std::vector<Item>* displaced) {
  const Index& index = by_calls ? by_calls_ : by_bytes_;
  if (index.empty()) return false;
  const auto [held, heaviest] = *index.rbegin();
  if (heaviest == peer) return false;
  const auto mine = lanes_.find(peer);
  size_t would_hold = by_calls ? 1 : bytes;
  if (mine != lanes_.end()) would_hold += by_calls ? mine->second.entries.size() : mine->second.bytes;
  const size_t needed = by_calls ? calls_ + 1 - bounds.calls : bytes_ + bytes - bounds.bytes;
  // Counted first, so that no call gives way to one that is refused.
  Lane& lane = lanes_.at(heaviest);
  size_t freed = 0;
  size_t giving = 0;
  for (auto it = lane.entries.rbegin(); freed < needed; ++it, ++giving) {
    if (it == lane.entries.rend() || held - freed <= would_hold) return false;
    freed += by_calls ? 1 : it->bytes;
  }
  // The lane goes with its last call.
  for (; giving > 0; --giving) displaced->push_back(Pop(lane, /*front=*/false).item);
  return true;
}

template <typename Item>
void PeerLanes<Item>::AddSlice(Item item) {
  Push(slices_, Entry{std::move(item), 0}, /*front=*/false);
}

template <typename Item>
typename PeerLanes<Item>::Taken PeerLanes<Item>::Next() {
  Lane& lane = *turns_.front();
  Taken taken;
  taken.peer = lane.peer;
  taken.slice = IsSlices(lane);
  if (lane.entries.size() > 1) turns_.splice(turns_.end(), turns_, turns_.begin());
  Entry entry = Pop(lane, /*front=*/true);
  taken.item = std::move(entry.item);
  taken.bytes = entry.bytes;
  return taken;
}

template <typename Item>
void PeerLanes<Item>::PutBack(Taken taken) {
  Lane& lane = taken.slice ? slices_ : LaneOf(taken.peer);
  Push(lane, Entry{std::move(taken.item), taken.bytes}, /*front=*/true);
  turns_.splice(turns_.begin(), turns_, lane.turn);
}

template <typename Item>
std::vector<Item> PeerLanes<Item>::TakeAll() {
  std::vector<Item> all;
  all.reserve(calls_);
  while (!empty()) all.push_back(Next().item);
  return all;
}

template <typename Item>
typename PeerLanes<Item>::Lane& PeerLanes<Item>::LaneOf(PeerAddress peer) {
  Lane& lane = lanes_[peer];
  lane.peer = peer;
  return lane;
}

template <typename Item>
void PeerLanes<Item>::Push(Lane& lane, Entry entry, bool front) {
  if (lane.entries.empty()) lane.turn = turns_.insert(turns_.end(), &lane);
  const size_t bytes = entry.bytes;
  if (!IsSlices(lane)) {
    Reindex(by_calls_, lane.peer, lane.entries.size(), lane.entries.size() + 1);
    Reindex(by_bytes_, lane.peer, lane.bytes, lane.bytes + bytes);
  }
  if (front) {
    lane.entries.push_front(std::move(entry));
  } else {
    lane.entries.push_back(std::move(entry));
  }
  lane.bytes += bytes;
  ++calls_;
  bytes_ += bytes;
}

template <typename Item>
typename PeerLanes<Item>::Entry PeerLanes<Item>::Pop(Lane& lane, bool front) {
  Entry entry = std::move(front ? lane.entries.front() : lane.entries.back());
  if (front) {
    lane.entries.pop_front();
  } else {
    lane.entries.pop_back();
  }
  --calls_;
  bytes_ -= entry.bytes;
  lane.bytes -= entry.bytes;
  if (!IsSlices(lane)) {
    Reindex(by_calls_, lane.peer, lane.entries.size() + 1, lane.entries.size());
    Reindex(by_bytes_, lane.peer, lane.bytes + entry.bytes, lane.bytes);
  }
  if (lane.entries.empty()) {
    turns_.erase(lane.turn);
    if (!IsSlices(lane)) lanes_.erase(lane.peer);
  }
  return entry;
}

template <typename Item>
void PeerLanes<Item>::Reindex(Index& index, PeerAddress peer, size_t from, size_t to) {
  if (from == to) return;
  // The node moves, so that the update thread allocates nothing.
  auto node = from > 0 ? index.extract({from, peer}) : typename Index::node_type();
  if (to == 0) return;
  if (node.empty()) {
    index.insert({to, peer});
    return;
  }
  node.value().first = to;
  index.insert(std::move(node));
}

}  // namespace dovex::orvo::store::qn
