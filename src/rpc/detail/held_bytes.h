#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace dovex::orvo::rpc::detail {

class ServerConnection;

// What a server holds in memory for its peers: answers not yet written,
// requests read but not yet answered (a request still arriving among them),
// and what each call and queued answer costs besides its bytes, summed per
// connection, per peer address and in all (where a connection holding bytes
// may count up to two fold steps more, never less: Holding). Past a bound,
// new work from the heaviest holders waits: a connection that holds at
// least its share of the bound (the bound over the connections holding
// bytes; of its address past `per_peer`, of the server past `in_all`) is
// not read, and its calls not yet begun wait, until enough drained, but for
// one at a time that reads on to the end of its request (ReadPass). So what
// is held stays within the bounds plus one request: the pass holder's, its
// bytes and its parse beside them while it is parsed, then its answer
// until written; beside a read, a call and its answer per connection, what
// each may take before it waits (a call's parse past a least room takes
// room under the bounds, or the pass: ServerConnection::HoldParse). A
// request left unfinished while its connection waits goes with the
// server's request_read_timeout_ms. A connection holding nothing always
// takes new work, and light peers (heartbeats) never wait for heavy ones.
// Thread-safe.
class HeldBytes {
  static constexpr size_t kCacheLine = 64;

 public:
  struct Bounds {
    int64_t in_all = 0;    // 0: no bound
    int64_t per_peer = 0;  // 0: no bound
  };
  explicit HeldBytes(Bounds bounds) : bounds_(bounds) {}
  HeldBytes(const HeldBytes&) = delete;
  HeldBytes& operator=(const HeldBytes&) = delete;

  // The bytes held for one peer address; shared by its connections.
  struct Peer {
    std::atomic<int64_t> bytes{0};
    std::atomic<int64_t> holders{0};  // its connections holding bytes
  };
  std::shared_ptr<Peer> PeerOf(uint32_t ip);

  // What one connection holds: counted exactly, and folded into its peer's
  // and the server's totals, a step above what it holds, only when it rises
  // above what was folded, falls more than two steps below it, or comes to
  // nothing. So most of its calls touch no counter that other connections
  // and threads share. The totals count it at what it holds up to two
  // steps more (StepFor), never less, and at nothing when it holds nothing:
  // the bounds bite no later than with exact totals. Thread-safe.
  class Holding {
   public:
    static constexpr int64_t kFoldStep = 16 * 1024;
    // The step for a connection holding `bytes`: kFoldStep, or a sixteenth
    // of what it holds when that is more, so that one with many large calls
    // in flight folds as seldom as one with a few small ones.
    static int64_t StepFor(int64_t bytes) { return std::max(kFoldStep, bytes / 16); }

    Holding(HeldBytes& totals, uint32_t ip) : totals_(totals), peer_(totals.PeerOf(ip)) {}
    // What it still holds leaves the totals.
    ~Holding();
    Holding(const Holding&) = delete;
    Holding& operator=(const Holding&) = delete;

    // It holds `delta` bytes more (or fewer). Inline, as most changes stay
    // within what was folded and cost one atomic add.
    // Sequentially consistent: a change here and a fold on another thread
    // see at least one of each other (on x86 these cost what relaxed ones do).
    void Change(int64_t delta) {
      if (delta == 0) return;
      const int64_t bytes = bytes_.fetch_add(delta) + delta;
      const int64_t folded = folded_.load();
      if (FoldTarget(bytes, folded) != folded) Fold(bytes);
    }
    // Whether its new work waits, for what it holds with its peer or the
    // server past their bounds, `pending` bytes not yet counted included:
    // past a bound, as soon as it holds anything, or `with_share` once it
    // holds its share of the bound (the bound over the connections holding
    // bytes). Light peers read with their share: their calls go on beside a
    // crowd of heavy ones. Others wait at once: a crowd of them, each
    // reading up to its share as it comes, would hold the bound many times
    // over, those that came first keeping what they read under a larger one.
    bool MustWait(int64_t pending, bool with_share) const {
      return totals_.MustWait(*peer_, bytes_, pending, with_share);
    }
    // Whether it waits so past a bound under which other connections hold
    // bytes too: not when what is held past the bound is its own alone,
    // which only it can drain.
    bool WaitsForOthers(bool with_share) const { return totals_.WaitsForOthers(*peer_, bytes_, with_share); }
    // What a read may take, of `room` bytes, so that it passes neither
    // bound by more than kLeastRoom where it would have to wait: what the
    // bound has left, or `with_share` its share of it when that is more. A
    // read of new work that MustWait let through ends so where the
    // connection then waits, rather than up to a buffer past it; one
    // holding nothing reads kLeastRoom, a small call whole.
    size_t Room(size_t room, bool with_share) const { return totals_.Room(*peer_, bytes_, room, with_share); }
    static constexpr int64_t kLeastRoom = 4096;
    // Holds what a read may take of `room` bytes (Room) and returns it; the
    // reads of all connections take their room one at a time, so that reads
    // made at once on several threads each see the room the others took.
    size_t HoldRoom(size_t room, bool with_share);
    // Holds `more` bytes and returns true, unless they would take what is
    // held past a bound under which other connections hold bytes too (and,
    // `with_share`, it past its share of the bound); one at a time with the
    // reads' HoldRoom.
    bool HoldIfRoom(int64_t more, bool with_share);
    // Has the totals count exactly what it holds, until it changes: a
    // connection that waits holds still, and a crowd of them would count up
    // to two steps more each (a 10,000-connection crowd 200 MiB more).
    void Settle();
    // What the connections of its peer address hold, as the totals count it.
    int64_t peer_bytes() const { return peer_->bytes.load(std::memory_order_relaxed); }

   private:
    // What the totals should count for `bytes` held when they count
    // `folded`: within [bytes, bytes + 2 steps], or nothing at all.
    static int64_t FoldTarget(int64_t bytes, int64_t folded) {
      if (bytes <= 0) return 0;
      const int64_t step = StepFor(bytes);
      return bytes > folded || folded - bytes > 2 * step ? bytes + step : folded;
    }
    // Brings the totals in line with what it holds, `bytes` when last read;
    // with `exact`, to what it holds.
    void Fold(int64_t bytes, bool exact = false);

    HeldBytes& totals_;
    const std::shared_ptr<Peer> peer_;
    // Changed by every call of the connection, from any thread: on a line
    // of their own, so that asking MustWait reads no line another thread
    // keeps taking.
    alignas(kCacheLine) std::atomic<int64_t> bytes_{0};  // exact
    std::atomic<int64_t> folded_{0};                     // what the totals count
    char pad_[kCacheLine - 2 * sizeof(std::atomic<int64_t>)];
  };

  // `conn` waits for bytes to drain; Wake tells the waiters to look again
  // and takes them off the list. A connection is added once until then. The
  // list keeps it: one whose reading waits may have nothing else that does.
  void AddWaiter(std::shared_ptr<ServerConnection> conn);
  void Wake();

  // What the totals count (see Holding).
  int64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
  // Whether the bytes held have fallen by `drop` or more since the last
  // time this said so (or since the start), or to next to nothing (1/64 of
  // `drop`) from an eighth of it or more; any thread.
  bool FellBy(int64_t drop);

 private:
  // A connection's share of the totals went from `before` by `delta`.
  void Change(Peer* peer, int64_t before, int64_t delta);
  // Whether a connection of `peer` holding `own` and `pending` bytes must
  // wait, `with_share` or not (Holding::MustWait); `own` is read only past
  // a bound. Inline: asked before every call.
  bool MustWait(const Peer& peer, const std::atomic<int64_t>& own, int64_t pending, bool with_share) const {
    return Past(bounds_.per_peer, peer.bytes, peer.holders, own, pending, with_share) ||
           Past(bounds_.in_all, bytes_, holders_, own, pending, with_share);
  }
  size_t Room(const Peer& peer, const std::atomic<int64_t>& own, size_t room, bool with_share) const {
    room = RoomUnder(bounds_.per_peer, peer.bytes, peer.holders, own, room, with_share);
    return RoomUnder(bounds_.in_all, bytes_, holders_, own, room, with_share);
  }
  static size_t RoomUnder(int64_t bound, const std::atomic<int64_t>& bytes, const std::atomic<int64_t>& holders,
                          const std::atomic<int64_t>& own, size_t room, bool with_share) {
    if (bound <= 0) return room;
    const int64_t held = bytes.load(std::memory_order_relaxed);
    if (held + int64_t(room) <= bound) return room;
    int64_t left = bound - held;
    if (with_share) {
      const int64_t mine = own.load(std::memory_order_relaxed);
      // One holding nothing is not among the holders yet.
      const int64_t sharers = holders.load(std::memory_order_relaxed) + (mine > 0 ? 0 : 1);
      left = std::max(left, bound / std::max<int64_t>(sharers, 1) - mine);
    }
    return std::min(room, size_t(std::max<int64_t>(left, Holding::kLeastRoom)));
  }
  bool WouldPass(const Peer& peer, const std::atomic<int64_t>& own, int64_t more, bool with_share) const {
    return WouldPass(bounds_.per_peer, peer.bytes, peer.holders, own, more, with_share) ||
           WouldPass(bounds_.in_all, bytes_, holders_, own, more, with_share);
  }
  static bool WouldPass(int64_t bound, const std::atomic<int64_t>& bytes, const std::atomic<int64_t>& holders,
                        const std::atomic<int64_t>& own, int64_t more, bool with_share) {
    if (bound <= 0 || bytes.load(std::memory_order_relaxed) + more <= bound) return false;
    const int64_t mine = own.load(std::memory_order_relaxed);
    const int64_t sharers = holders.load(std::memory_order_relaxed) + (mine > 0 ? 0 : 1);
    // What is held is its own alone: it would wait for nothing but itself.
    if (sharers <= 1) return false;
    return !with_share || (mine + more) * sharers > bound;
  }
  bool WaitsForOthers(const Peer& peer, const std::atomic<int64_t>& own, bool with_share) const {
    return PastWithOthers(bounds_.per_peer, peer.bytes, peer.holders, own, with_share) ||
           PastWithOthers(bounds_.in_all, bytes_, holders_, own, with_share);
  }
  static bool PastWithOthers(int64_t bound, const std::atomic<int64_t>& bytes, const std::atomic<int64_t>& holders,
                             const std::atomic<int64_t>& own, bool with_share) {
    return holders.load(std::memory_order_relaxed) > 1 && Past(bound, bytes, holders, own, 0, with_share);
  }
  // Whether `bytes` are past `bound` and a connection holding `own` and
  // `pending` bytes holds anything, or `with_share` its share of the bound
  // or more; what is not needed for the answer is not read.
  static bool Past(int64_t bound, const std::atomic<int64_t>& bytes, const std::atomic<int64_t>& holders,
                   const std::atomic<int64_t>& own, int64_t pending, bool with_share) {
    if (bound <= 0 || bytes.load(std::memory_order_relaxed) <= bound) return false;
    const int64_t mine = own.load(std::memory_order_relaxed) + pending;
    return mine > 0 && (!with_share || mine * std::max<int64_t>(holders.load(std::memory_order_relaxed), 1) >= bound);
  }

  const Bounds bounds_;
  // Changed by folds, apart from the bounds, which every call reads.
  alignas(kCacheLine) std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> holders_{0};
  std::atomic<int64_t> peak_{0};  // highest since FellBy last said so

  std::mutex room_mu_;  // one read or parse takes its room at a time (HoldRoom, HoldIfRoom)
  std::mutex mu_;
  std::unordered_map<uint32_t, std::weak_ptr<Peer>> peers_;  // under mu_
  std::vector<std::shared_ptr<ServerConnection>> waiters_;   // under mu_
};

}  // namespace dovex::orvo::rpc::detail
