#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/master/quarnel/env/peer_call_board.h"

namespace dovex::orvo::store::qn {

// Calls from outside waiting for one thread, one queue per peer address,
// served in turn: the next call is the oldest of the peer after the one
// served last, so that a caller waits for a call of each other peer, not
// for all that a flood queued before it.
//
// Room is shared between the same peers. A call is admitted while the calls
// waiting and what their requests hold stay within the bounds. Past one of
// them, the newest calls of the heaviest holder (by that bound) give way to
// a call from a clearly lighter peer, as many as make room: past the bound
// of calls, one that would hold, with it, at most half as many calls as
// that holder; past the bound of bytes, one that would still hold less. A
// call from a heaviest holder is refused, and so is one past both bounds.
// So whatever a few peers send, the others keep half their share of the
// room at least (the bound over the peers with calls waiting); a peer
// holding nothing gets a call in whenever the heaviest holds two calls, and
// one not larger than half what the heaviest holds in bytes; and peers
// that send alike, and so hold a call or two apart, displace nothing: that
// would only answer one of them busy for the other's call. A call alone is
// admitted whatever its request holds.
//
// Further slices of admitted work wait in a queue of their own that takes
// its turn with the peers: they count against the bounds, but never give way
// and are never refused.
//
// Not thread-safe: its owner's lock guards it, but for ShutOut.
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

  bool empty() const { return turn_ == nullptr; }
  size_t calls() const { return calls_; }
  size_t bytes() const { return bytes_; }
  // Peers with calls waiting.
  size_t peers() const { return lanes_.size(); }
  // A peer with the most calls waiting; false when no peer has any.
  bool Heaviest(PeerAddress* peer) const {
    const Lane* heaviest = HeaviestByCalls();
    if (heaviest != nullptr) *peer = heaviest->peer;
    return heaviest != nullptr;
  }

  // Tells ShutOut whether the calls waiting hold `calls_bound`, and the
  // most a peer holds; with the owner's lock held, after the calls waiting
  // or the bound changed.
  void PublishDoor(size_t calls_bound);
  // Any thread, without the owner's lock: whether Admit would refuse a call
  // from `peer` for the bound of calls, by the lanes as last published: the
  // bound was reached, and no peer held clearly more than `peer` would with
  // the call. So a flood is refused without contending for the lock; a call
  // let through may still be refused by Admit.
  bool ShutOut(PeerAddress peer) const;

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
    // The lanes with calls waiting, in a ring in the order they are served
    // (while entries are waiting).
    Lane* prev_turn = nullptr;
    Lane* next_turn = nullptr;
    // The other lanes with as many calls waiting (a peer's lane only).
    Lane* prev_alike = nullptr;
    Lane* next_alike = nullptr;
    PeerCallBoard::Slot* posted_in = nullptr;  // where its count is posted, if anywhere
  };

  bool IsSlices(const Lane& lane) const { return &lane == &slices_; }
  // Makes room for a call of `bytes` from `peer` past one bound (of calls
  // when `by_calls`, else of bytes) with the newest calls of the heaviest
  // holder by it, as long as that holder is clearly heavier than `peer`
  // would be with the call (ClearlyHeavier). False, with nothing moved,
  // when it cannot.
  bool MakeRoom(PeerAddress peer, size_t bytes, const Bounds& bounds, bool by_calls,
                std::vector<Item>* displaced);
  // Whether a holder of `held` is clearly heavier than a peer that would
  // hold `would_hold`: by calls, twice as many or more; by bytes, more
  // (requests differ in size, so peers that send alike seldom hold the same).
  static bool ClearlyHeavier(size_t held, size_t would_hold, bool by_calls) {
    return by_calls ? held >= 2 * would_hold : held > would_hold;
  }
  // A peer lane with the most calls waiting; null when none has any.
  Lane* HeaviestByCalls() const { return most_calls_ > 0 ? with_calls_[most_calls_] : nullptr; }
  // The peer lane holding the most bytes; null when none holds any. Looked
  // for only past the bound of bytes, which large requests alone reach.
  Lane* HeaviestByBytes();
  Lane& LaneOf(PeerAddress peer);
  // `lane` joins the ring of turns last, or leaves it.
  void JoinTurns(Lane& lane);
  void LeaveTurns(Lane& lane);
  void Push(Lane& lane, Entry entry, bool front);
  Entry Pop(Lane& lane, bool front);
  // Moves a peer's `lane` from the lanes with `from` calls to those with
  // `to` (0: none), and posts its count.
  void Rank(Lane& lane, size_t from, size_t to);

  // PublishDoor's word: kDoorShut with the most calls a peer holds below it,
  // or 0 while the bound is not reached. Written only when it changes, as
  // every submitter reads it.
  static constexpr uint64_t kDoorShut = uint64_t{1} << 63;
  std::atomic<uint64_t> door_{0};
  PeerCallBoard board_;  // each peer's calls, for ShutOut

  std::unordered_map<PeerAddress, Lane> lanes_;  // peers with calls waiting
  Lane slices_;
  Lane* turn_ = nullptr;  // the lane to serve next, in the ring of turns; null when none waits
  // [n]: the first of the peer lanes with n calls waiting, linked by
  // next_alike; most_calls_ is the highest n with one (0: none).
  std::vector<Lane*> with_calls_;
  size_t most_calls_ = 0;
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
  Lane* heaviest = by_calls ? HeaviestByCalls() : HeaviestByBytes();
  if (heaviest == nullptr || heaviest->peer == peer) return false;
  const size_t held = by_calls ? heaviest->entries.size() : heaviest->bytes;
  const auto mine = lanes_.find(peer);
  size_t would_hold = by_calls ? 1 : bytes;
  if (mine != lanes_.end()) would_hold += by_calls ? mine->second.entries.size() : mine->second.bytes;
  const size_t needed = by_calls ? calls_ + 1 - bounds.calls : bytes_ + bytes - bounds.bytes;
  // Counted first, so that no call gives way to one that is refused.
  size_t freed = 0;
  size_t giving = 0;
  for (auto it = heaviest->entries.rbegin(); freed < needed; ++it, ++giving) {
    if (it == heaviest->entries.rend() || !ClearlyHeavier(held - freed, would_hold, by_calls)) {
      return false;
    }
    freed += by_calls ? 1 : it->bytes;
  }
  // The lane goes with its last call.
  for (; giving > 0; --giving) displaced->push_back(Pop(*heaviest, /*front=*/false).item);
  return true;
}

template <typename Item>
typename PeerLanes<Item>::Lane* PeerLanes<Item>::HeaviestByBytes() {
  Lane* heaviest = nullptr;
  for (auto& [peer, lane] : lanes_) {
    if (lane.bytes == 0) continue;
    if (heaviest == nullptr || lane.bytes > heaviest->bytes ||
        (lane.bytes == heaviest->bytes && peer > heaviest->peer)) {
      heaviest = &lane;
    }
  }
  return heaviest;
}

template <typename Item>
void PeerLanes<Item>::PublishDoor(size_t calls_bound) {
  const uint64_t door = calls_ >= calls_bound ? kDoorShut | std::min<uint64_t>(most_calls_, UINT32_MAX) : 0;
  if (door_.load(std::memory_order_relaxed) != door) door_.store(door, std::memory_order_relaxed);
}

template <typename Item>
bool PeerLanes<Item>::ShutOut(PeerAddress peer) const {
  const uint64_t door = door_.load(std::memory_order_relaxed);
  if ((door & kDoorShut) == 0) return false;
  // The heaviest holder itself is shut out too: it cannot be clearly
  // heavier than itself.
  const size_t most = size_t(door & UINT32_MAX);
  return !ClearlyHeavier(most, board_.AtLeast(peer) + 1, /*by_calls=*/true);
}

template <typename Item>
void PeerLanes<Item>::AddSlice(Item item) {
  Push(slices_, Entry{std::move(item), 0}, /*front=*/false);
}

template <typename Item>
typename PeerLanes<Item>::Taken PeerLanes<Item>::Next() {
  Lane& lane = *turn_;
  Taken taken;
  taken.peer = lane.peer;
  taken.slice = IsSlices(lane);
  turn_ = lane.next_turn;  // the lane goes last in turn, or leaves with its last call
  Entry entry = Pop(lane, /*front=*/true);
  taken.item = std::move(entry.item);
  taken.bytes = entry.bytes;
  return taken;
}

template <typename Item>
void PeerLanes<Item>::PutBack(Taken taken) {
  Lane& lane = taken.slice ? slices_ : LaneOf(taken.peer);
  // Last in the ring (Push joins it there when it had left), then first.
  const bool in_turns = !lane.entries.empty();
  if (in_turns) LeaveTurns(lane);  // lanes that came since may follow it
  Push(lane, Entry{std::move(taken.item), taken.bytes}, /*front=*/true);
  if (in_turns) JoinTurns(lane);
  turn_ = &lane;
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
void PeerLanes<Item>::JoinTurns(Lane& lane) {
  if (turn_ == nullptr) {
    lane.prev_turn = lane.next_turn = &lane;
    turn_ = &lane;
    return;
  }
  // Last: just before the next to serve.
  lane.next_turn = turn_;
  lane.prev_turn = turn_->prev_turn;
  lane.prev_turn->next_turn = &lane;
  turn_->prev_turn = &lane;
}

template <typename Item>
void PeerLanes<Item>::LeaveTurns(Lane& lane) {
  if (lane.next_turn == &lane) {
    turn_ = nullptr;
  } else {
    lane.prev_turn->next_turn = lane.next_turn;
    lane.next_turn->prev_turn = lane.prev_turn;
    if (turn_ == &lane) turn_ = lane.next_turn;
  }
  lane.prev_turn = lane.next_turn = nullptr;
}

template <typename Item>
void PeerLanes<Item>::Push(Lane& lane, Entry entry, bool front) {
  if (lane.entries.empty()) JoinTurns(lane);
  const size_t bytes = entry.bytes;
  if (front) {
    lane.entries.push_front(std::move(entry));
  } else {
    lane.entries.push_back(std::move(entry));
  }
  if (!IsSlices(lane)) Rank(lane, lane.entries.size() - 1, lane.entries.size());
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
  if (!IsSlices(lane)) Rank(lane, lane.entries.size() + 1, lane.entries.size());
  if (lane.entries.empty()) {
    LeaveTurns(lane);
    if (!IsSlices(lane)) lanes_.erase(lane.peer);
  }
  return entry;
}

template <typename Item>
void PeerLanes<Item>::Rank(Lane& lane, size_t from, size_t to) {
  if (from > 0) {
    if (lane.prev_alike != nullptr) {
      lane.prev_alike->next_alike = lane.next_alike;
    } else {
      with_calls_[from] = lane.next_alike;
    }
    if (lane.next_alike != nullptr) lane.next_alike->prev_alike = lane.prev_alike;
    lane.prev_alike = lane.next_alike = nullptr;
  }
  if (to > 0) {
    if (with_calls_.size() <= to) with_calls_.resize(to + 1, nullptr);
    lane.next_alike = with_calls_[to];
    if (lane.next_alike != nullptr) lane.next_alike->prev_alike = &lane;
    with_calls_[to] = &lane;
  }
  // Counts move by one: the most falls by one at most.
  if (to > most_calls_) most_calls_ = to;
  if (most_calls_ > 0 && with_calls_[most_calls_] == nullptr) --most_calls_;
  if (lane.posted_in == nullptr && to > 0) lane.posted_in = board_.SlotOf(lane.peer);
  if (lane.posted_in != nullptr) {
    PeerCallBoard::Post(*lane.posted_in, lane.peer, to);
    if (to == 0) lane.posted_in = nullptr;
  }
}

}  // namespace dovex::orvo::store::qn
