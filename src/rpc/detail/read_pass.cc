#include "rpc/detail/read_pass.h"

#include <cstdint>
#include <tuple>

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
  // Those gone, or in need no more, leave the line as it is looked over.
  using Readiness = ServerConnection::Readiness;
  constexpr size_t kNoOne = SIZE_MAX;
  // Which goes first: the most ready; of those whose peers sent what they
  // could, the one that lacks the least (read as fast as the server reads,
  // it is done soonest; a crowd that fills its buffers and then trickles
  // announces large requests); then the lightest address. Lower first.
  using Rank = std::tuple<int, int64_t, int64_t>;
  size_t kept = 0;
  size_t best = kNoOne;
  Rank best_rank;
  size_t longest_waiting = kNoOne;  // ready, in line for long_wait_ms_ or more
  // Every other turn may go to one that waited long.
  const bool long_waits_go = long_wait_ms_ > 0 && !last_to_long_wait_;
  for (size_t i = 0; i < line_.size(); ++i) {
    const std::shared_ptr<ServerConnection> conn = line_[i].conn.lock();
    if (conn == nullptr || in_line_.count(conn.get()) == 0 || !conn->NeedsThePass()) {
      if (conn != nullptr) in_line_.erase(conn.get());
      continue;
    }
    // Its bytes may have gone since it asked (read while the bounds had
    // room): it keeps its place until they wait again. Its readiness (a
    // system call) is asked only when it could be the one.
    const int64_t held = conn->peer_held_bytes();
    const bool waited_long =
        long_waits_go && longest_waiting == kNoOne && now_ms - line_[i].since_ms >= long_wait_ms_;
    // Beaten at best by one as light that can finish at once.
    const bool may_win = best == kNoOne || Rank{-int(Readiness::kCanFinish), 0, held} < best_rank || waited_long;
    const Readiness readiness = may_win ? conn->ReadinessForThePass() : Readiness::kNotReady;
    if (readiness != Readiness::kNotReady) {
      const int64_t lacking = readiness == Readiness::kSentWhatItCould ? conn->lacking_bytes() : 0;
      const Rank rank{-int(readiness), lacking, held};
      if (best == kNoOne || rank < best_rank) {
        best = kept;
        best_rank = rank;
      }
      if (waited_long) longest_waiting = kept;
    }
    if (kept != i) line_[kept] = std::move(line_[i]);
    ++kept;
  }
  line_.resize(kept);
  if (best == kNoOne) return;
  last_to_long_wait_ = longest_waiting != kNoOne;
  const size_t chosen = last_to_long_wait_ ? longest_waiting : best;
  std::shared_ptr<ServerConnection> next = line_[chosen].conn.lock();
  line_.erase(line_.begin() + chosen);
  in_line_.erase(next.get());
  held_by_ = next;
  read_before_ = next->bytes_read();
  received_ = 0;
  granted_ms_ = now_ms;
  granted_busy_ms_ = BusyLocked(now_ms);
  window_ms_ = now_ms;
  window_received_ = 0;
  window_busy_ms_ = granted_busy_ms_;
  slow_windows_ = 0;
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

int64_t ReadPass::BusyLocked(int64_t now_ms) const {
  return busy_ms_ + (busy_since_ms_ != kNone && now_ms > busy_since_ms_ ? now_ms - busy_since_ms_ : 0);
}

int64_t ReadPass::busy_ms(int64_t now_ms) const {
  std::lock_guard<std::mutex> lock(mu_);
  return BusyLocked(now_ms);
}

std::shared_ptr<ServerConnection> ReadPass::holder() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_by_.lock();
}

bool ReadPass::OthersWaitFor(const ServerConnection* holder) const {
  std::lock_guard<std::mutex> lock(mu_);
  return holder_.load(std::memory_order_relaxed) == holder && !in_line_.empty();
}

bool ReadPass::Slow(int64_t came, int64_t peer_ms, const Owed& owed) {
  if (peer_ms <= 0) return false;  // the server's time all along
  if (owed.lacking == Owed::kUnknown || owed.ms_left == Owed::kUnknown) return came * 1000 < kLeastPace * peer_ms;
  // At `came` a `peer_ms`, what it lacks takes lacking * peer_ms / came;
  // twice the time left spares a pace that varies.
  return owed.lacking * peer_ms > 2 * std::max<int64_t>(owed.ms_left, 0) * came;
}

std::shared_ptr<ServerConnection> ReadPass::Laggard(const std::shared_ptr<ServerConnection>& holder, const Owed& owed,
                                                    int64_t now_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  if (holder == nullptr || holder_.load(std::memory_order_relaxed) != holder.get() || whole_ ||
      now_ms - window_ms_ < kPaceWindowMs) {
    return nullptr;
  }
  // A window in which nothing came is judged on all the holder brought
  // under the pass: its peer may be the kernel's, starved of buffers by a
  // crowd a while, which the pace it showed before spares.
  const int64_t came = received_ - window_received_;
  const int64_t busy = BusyLocked(now_ms);
  const bool slow = came > 0 ? Slow(came, (now_ms - window_ms_) - (busy - window_busy_ms_), owed)
                             : Slow(received_, (now_ms - granted_ms_) - (busy - granted_busy_ms_), owed);
  slow_windows_ = slow ? slow_windows_ + 1 : 0;
  window_ms_ = now_ms;
  window_received_ = received_;
  window_busy_ms_ = busy;
  return slow_windows_ >= kSlowWindows && !in_line_.empty() ? holder : nullptr;
}

}  // namespace dovex::orvo::rpc::detail
