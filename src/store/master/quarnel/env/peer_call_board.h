#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace dovex::orvo::store::qn {

// The IPv4 address (host order) a call comes from; 0 for a call from no
// address, all such calls counting as one peer's.
using PeerAddress = uint32_t;

// How many calls each peer has waiting, posted by one writer under its
// owner's lock and read by any thread without it: a table of slots, where a
// peer's count sits in one of the two slots its address picks, when one of
// them was free. A reader gets a peer's count as posted last, or 0 when
// neither slot is the peer's: never more than the peer had waiting then.
class PeerCallBoard {
 public:
  using Slot = std::atomic<uint64_t>;

  PeerCallBoard() : slots_(new Slot[kSlots]()) {}
  PeerCallBoard(const PeerCallBoard&) = delete;
  PeerCallBoard& operator=(const PeerCallBoard&) = delete;

  // The slot `peer` posts in: of its two, the one holding its count, else a
  // free one; null when both hold other peers' counts. With the owner's
  // lock held.
  Slot* SlotOf(PeerAddress peer) const {
    Slot* free_slot = nullptr;
    for (Slot* slot : {&SlotA(peer), &SlotB(peer)}) {
      const uint64_t posted = slot->load(std::memory_order_relaxed);
      if (posted != 0 && PeerOf(posted) == peer) return slot;
      if (posted == 0 && free_slot == nullptr) free_slot = slot;
    }
    return free_slot;
  }
  // Posts in `slot` (SlotOf's) that `peer` has `calls` waiting; 0 frees the
  // slot. With the owner's lock held.
  static void Post(Slot& slot, PeerAddress peer, size_t calls) {
    slot.store(calls == 0 ? 0 : Word(peer, calls), std::memory_order_relaxed);
  }

  // The calls `peer` had waiting as posted last, or 0 when not posted; any
  // thread.
  size_t AtLeast(PeerAddress peer) const {
    for (const Slot* slot : {&SlotA(peer), &SlotB(peer)}) {
      const uint64_t posted = slot->load(std::memory_order_relaxed);
      if (posted != 0 && PeerOf(posted) == peer) return size_t(posted >> 32);
    }
    return 0;
  }

 private:
  // Two picks among 8,192 slots (64 KiB): nearly every one of a few
  // thousand peers finds one.
  static constexpr int kSlotBits = 13;
  static constexpr size_t kSlots = size_t{1} << kSlotBits;

  // The peer in the low half, its calls (never 0) in the high half.
  static uint64_t Word(PeerAddress peer, size_t calls) {
    return uint64_t(std::min<size_t>(calls, UINT32_MAX)) << 32 | peer;
  }
  static PeerAddress PeerOf(uint64_t word) { return PeerAddress(word); }
  Slot& SlotA(PeerAddress peer) const { return slots_[uint32_t(peer * 0x9e3779b1u) >> (32 - kSlotBits)]; }
  Slot& SlotB(PeerAddress peer) const {
    return slots_[uint32_t((peer ^ 0x5bd1e995u) * 0x85ebca77u) >> (32 - kSlotBits)];
  }

  const std::unique_ptr<Slot[]> slots_;
};

}  // namespace dovex::orvo::store::qn
