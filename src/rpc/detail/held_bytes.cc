#include "rpc/detail/held_bytes.h"

#include <algorithm>
#include <iterator>

#include "rpc/detail/server_connection.h"

namespace dovex::orvo::rpc::detail {

std::shared_ptr<HeldBytes::Peer> HeldBytes::PeerOf(uint32_t ip) {
  std::lock_guard<std::mutex> lock(mu_);
  std::weak_ptr<Peer>& slot = peers_[ip];
  auto peer = slot.lock();
  if (peer == nullptr) {
    // Drop the slots of peers gone meanwhile, now and then.
    if (peers_.size() > 64 && peers_.size() % 64 == 0) {
      for (auto it = peers_.begin(); it != peers_.end();) {
        it = it->second.expired() && it->first != ip ? peers_.erase(it) : std::next(it);
      }
    }
    peer = std::make_shared<Peer>();
    peers_[ip] = peer;
  }
  return peer;
}

HeldBytes::Holding::~Holding() {
  const int64_t folded = folded_.load(std::memory_order_relaxed);
  if (folded != 0) totals_.Change(peer_.get(), folded, -folded);
}

size_t HeldBytes::Holding::HoldRoom(size_t room, bool with_share) {
  // Room never cuts a read below the least room: such a read need not wait
  // for the others.
  std::unique_lock<std::mutex> lock(totals_.room_mu_, std::defer_lock);
  if (room > size_t(kLeastRoom)) {
    lock.lock();
    room = Room(room, with_share);
  }
  Change(int64_t(room));
  return room;
}

bool HeldBytes::Holding::HoldIfRoom(int64_t more, bool with_share) {
  std::lock_guard<std::mutex> lock(totals_.room_mu_);
  if (totals_.WouldPass(*peer_, bytes_, more, with_share)) return false;
  Change(more);
  return true;
}

void HeldBytes::Holding::Settle() { Fold(bytes_.load(), /*exact=*/true); }

void HeldBytes::Holding::Fold(int64_t bytes, bool exact) {
  int64_t folded = folded_.load();
  for (;;) {
    const int64_t target = exact ? std::max<int64_t>(bytes, 0) : FoldTarget(bytes, folded);
    if (target == folded) return;
    if (!folded_.compare_exchange_weak(folded, target)) continue;
    totals_.Change(peer_.get(), folded, target - folded);
    // Another thread may have changed the bytes after they were read here
    // and found the totals in line with what was folded before: look again,
    // so that the last change to land is the one the totals end at.
    folded = target;
    bytes = bytes_.load();
  }
}

void HeldBytes::Change(Peer* peer, int64_t before, int64_t delta) {
  if (delta == 0) return;
  const int64_t after = before + delta;
  const int64_t holding = (before == 0 && after > 0) ? 1 : (before > 0 && after == 0) ? -1 : 0;
  if (holding != 0) {
    holders_.fetch_add(holding, std::memory_order_relaxed);
    peer->holders.fetch_add(holding, std::memory_order_relaxed);
  }
  peer->bytes.fetch_add(delta, std::memory_order_relaxed);
  const int64_t now = bytes_.fetch_add(delta, std::memory_order_relaxed) + delta;
  int64_t peak = peak_.load(std::memory_order_relaxed);
  while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

void HeldBytes::AddWaiter(std::shared_ptr<ServerConnection> conn) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.push_back(std::move(conn));
}

void HeldBytes::Wake() {
  std::vector<std::shared_ptr<ServerConnection>> waiters;
  {
    std::lock_guard<std::mutex> lock(mu_);
    waiters.swap(waiters_);
  }
  for (auto& conn : waiters) conn->LookAgain();
}

bool HeldBytes::FellBy(int64_t drop) {
  const int64_t now = bytes_.load(std::memory_order_relaxed);
  int64_t peak = peak_.load(std::memory_order_relaxed);
  // The tail of a large drain counts too: once next to nothing is held,
  // from an eighth of `drop` or more.
  const bool fell = peak - now >= drop || (now <= drop / 64 && peak >= drop / 8);
  if (!fell) return false;
  return peak_.compare_exchange_strong(peak, now, std::memory_order_relaxed);
}

}  // namespace dovex::orvo::rpc::detail
