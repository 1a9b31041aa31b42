#include "rpc/detail/read_pass.h"

#include <cstdint>

#include "rpc/detail/server_connection.h"

namespace dovex::orvo::rpc::detail {

void ReadPass::Ask(const std::shared_ptr<ServerConnection>& conn, int64_t now_ms) {
  std::shared_ptr<ServerConnection> granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (holder_.load(std::memory_order_relaxed) == conn.get()) return;
    if (in_line_.insert(conn.get()).second) line_.push_back(InLine{conn, now_ms});
    GrantLocked(now_ms, &granted);
  }
  if (granted != nullptr) granted->PassGranted();
}

void ReadPass::Leave(ServerConnection* conn, int64_t now_ms) { LeaveWhen(conn, false, now_ms); }

void ReadPass::LeaveIfWhole(ServerConnection* conn, int64_t now_ms) { LeaveWhen(conn, true, now_ms); }

void ReadPass::LeaveWhen(ServerConnection* conn, bool whole_only, int64_t now_ms) {
  std::shared_ptr<ServerConnection> granted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!whole_only) in_line_.erase(conn);
    if (holder_.load(std::memory_order_relaxed) != conn || (whole_only && !whole_)) return;
    StopBusyLocked(now_ms);
    held_by_.reset();
    holder_.store(nullptr, std::memory_order_release);
    GrantLocked(now_ms, &granted);
  }
  if (granted != nullptr) granted->PassGranted();
}

void ReadPass::GrantLocked(int64_t now_ms, std::shared_ptr<ServerConnection>* granted) {
  if (holder_.load(std::memory_order_relaxed) != nullptr) return;
  // Who goes first, least first: waited past the bound (by when it asked),
  // then can finish now, then the lightest address; the first come among
  // equals.
  struct Rank {
    int kind;
    int64_t by;
    bool operator<(const Rank& other) const { return kind != other.kind ? kind < other.kind : by < other.by; }
  };
  // Those gone, or in need no more, leave the line as it is looked over.
  constexpr size_t kNoOne = SIZE_MAX;
  size_t kept = 0;
  size_t first = kNoOne;
  Rank best{};
  for (size_t i = 0; i < line_.size(); ++i) {
    const std::shared_ptr<ServerConnection> conn = line_[i].conn.lock();
    if (conn == nullptr || in_line_.count(conn.get()) == 0 || !conn->NeedsThePass()) {
      if (conn != nullptr) in_line_.erase(conn.get());
      continue;
    }
    // Its bytes may have gone since it asked (read while the bounds had
    // room): it keeps its place until they wait again.
    if (conn->ReadyForThePass()) {
      const bool waited_long = wait_bound_ms_ > 0 && now_ms - line_[i].asked_ms >= wait_bound_ms_;
      const Rank rank = waited_long                   ? Rank{0, line_[i].asked_ms}
                        : conn->CanFinishNow() ? Rank{1, conn->peer_held_bytes()}
                                                       : Rank{2, conn->peer_held_bytes()};
      if (first == kNoOne || rank < best) {
        best = rank;
        first = kept;
      }
    }
    if (kept != i) line_[kept] = std::move(line_[i]);
    ++kept;
  }
  line_.resize(kept);
  if (first == kNoOne) return;
  std::shared_ptr<ServerConnection> next = line_[first].conn.lock();
  line_.erase(line_.begin() + first);
  in_line_.erase(next.get());
  held_by_ = next;
  read_before_ = next->bytes_read();
  received_ = 0;
  taken_ms_ = now_ms;
  whole_ = false;
  busy_since_ms_ = now_ms;  // it asked with its bytes waiting
  holder_.store(next.get(), std::memory_order_release);
  *granted = std::move(next);
}

void ReadPass::NoteRead(const ServerConnection* conn, int64_t bytes_read, bool more_waiting, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (holder_.load(std::memory_order_relaxed) != conn || whole_) return;
  received_ = bytes_read - read_before_;
  // The time since its last read was the server's when bytes waited then.
  StopBusyLocked(now_ms);
  if (more_waiting) busy_since_ms_ = now_ms;
}

void ReadPass::NoteWhole(const ServerConnection* conn, int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (holder_.load(std::memory_order_relaxed) != conn || whole_) return;
  whole_ = true;
  StopBusyLocked(now_ms);
  busy_since_ms_ = now_ms;
}

void ReadPass::StopBusyLocked(int64_t now_ms) {
  if (busy_since_ms_ != kNone && now_ms > busy_since_ms_) busy_ms_ += now_ms - busy_since_ms_;
  busy_since_ms_ = kNone;
}

int64_t ReadPass::busy_ms(int64_t now_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_ms_ + (busy_since_ms_ != kNone && now_ms > busy_since_ms_ ? now_ms - busy_since_ms_ : 0);
}

std::shared_ptr<ServerConnection> ReadPass::Laggard(int64_t now_ms) const {
  std::shared_ptr<ServerConnection> holder;
  int64_t received = 0;
  int64_t held_ms = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (holder_.load(std::memory_order_relaxed) == nullptr || whole_ || in_line_.empty()) return nullptr;
    held_ms = now_ms - taken_ms_;
    if (held_ms < kPaceWindowMs) return nullptr;
    holder = held_by_.lock();
    received = received_;
  }
  // Outside the lock: the holder's clock asks the pass's busy time.
  if (holder == nullptr || holder->CanFinishNow()) return nullptr;
  const int64_t lacking = holder->lacking();
  const int64_t ms_left = wait_bound_ms_ > 0 ? holder->MsLeftToCompleteRequest(now_ms, wait_bound_ms_) : 0;
  // At `received` bytes in `held_ms`, what it lacks comes in
  // lacking * held_ms / received milliseconds.
  const bool can_finish = wait_bound_ms_ > 0 ? received > 0 && lacking * held_ms <= received * ms_left
                                             : received * 1000 >= kLeastPace * held_ms;
  return can_finish ? nullptr : holder;
}

}  // namespace dovex::orvo::rpc::detail
