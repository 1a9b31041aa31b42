#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace dovex::orvo::rpc::detail {

class ServerConnection;

// The pass: past the held-bytes bounds (HeldBytes), one connection at a
// time reads on to the end of its request though others hold bytes past
// them too, so that requests that each reach their share (several whole
// requests at the size bound) are read one after another rather than all
// waiting for one another. The holder keeps the pass until the request read
// under it has left the held bytes (its calls ended and their answers were
// written) or it closed, so what is held past the bounds is one request at
// most (HeldBytes), whatever the handlers and the peers do. A connection
// whose whole request waits for room to be parsed takes it too, to parse
// it past the bounds (ServerConnection::HoldParse).
//
// Connections ask for it once they need it and have at least kReadyBytes of
// their request (or all it lacks) waiting in their socket: one that has not
// sent its bytes takes no turn from one that has. It goes first to one in
// line that can finish at once (the whole rest of its frame waits in its
// socket), then to one whose peer sent what it could (its socket's buffer
// full; the one whose request lacks the least first), then to any that is
// ready; among equals, to the one whose peer address holds the fewest
// bytes, the first come among those: whole requests and fast senders do
// not wait for a crowd that trickles, nor light peers for a crowd of heavy
// ones. One that has been in line longer than its bound (the server's
// request time-out) takes every other turn, the longest in line first: a
// heavy one does not wait for ever while lighter ones keep coming.
//
// A holder that keeps others waiting is judged on each window of
// kPaceWindowMs in which some of its request came, at the pace its peer
// showed in it: the time its bytes waited in its socket, or its request was
// served, is the server's and not counted. A window is slow when, at that
// pace, what its request still lacks would not come within twice the time
// its own request time-out leaves it (without a time-out or a known size:
// when less than kLeastPace came). A holder slow in kSlowWindows windows in
// a row is a laggard, which the server closes: a trickler with a large
// request goes within two or three seconds, while a slow link that can
// finish keeps the pass. A window in which nothing came is judged at the
// pace the holder showed since it took the pass: a sender that waited in
// line behind a crowd whose bytes fill the kernel's buffers may get nothing
// through for a while, and keeps the pass while what it brought says it can
// finish; a holder that brings nothing more of a large request goes in two
// windows, not with its own time-out while whole requests wait behind it.
// A holder whose peer reads nothing of its answer for kUnreadAnswerMs while
// others wait in line is closed too: it would hold the pass, and its
// answer's bytes past the bounds, until the unread-answers time-out.
// Thread-safe.
class ReadPass {
 public:
  // Bytes of its request a connection has waiting in its socket before it
  // asks, unless it lacks fewer.
  // Below what a socket holds at its smallest receive buffer.
  static constexpr int64_t kReadyBytes = 16 * 1024;
  static constexpr int64_t kPaceWindowMs = 1000;
  static constexpr int64_t kLeastPace = 16 * 1024;  // bytes a second
  static constexpr int kSlowWindows = 2;
  static constexpr int64_t kUnreadAnswerMs = kSlowWindows * kPaceWindowMs;

  // `long_wait_ms`: how long one waits in line before it takes every
  // other turn; 0 for never.
  explicit ReadPass(int64_t long_wait_ms) : long_wait_ms_(long_wait_ms) {}
  ReadPass(const ReadPass&) = delete;
  ReadPass& operator=(const ReadPass&) = delete;

  // Whether `conn` holds the pass; any thread, lock-free.
  bool HeldBy(const ServerConnection* conn) const { return holder_.load(std::memory_order_acquire) == conn; }
  // Which connection holds it, if any, to compare with; lock-free.
  const ServerConnection* holder_id() const { return holder_.load(std::memory_order_acquire); }
  // `conn`, which is ready for the pass (ServerConnection::ReadyForThePass),
  // waits in line for it, keeping its place when it is in line already; the
  // pass, when free, goes to one in line that is ready for it (see above).
  // A connection given the pass is told so (ServerConnection::PassGranted),
  // outside the lock. `now_ms` is CoarseMonotonicMs().
  void Ask(const std::shared_ptr<ServerConnection>& conn, int64_t now_ms);
  // `conn` holds the pass no more, nor waits for it: the request read
  // under it has left the held bytes, or it closed. The first in line that
  // still needs the pass takes it.
  void Leave(ServerConnection* conn, int64_t now_ms);
  // The holder `conn` has read `bytes_read` bytes since it connected
  // (Connection::bytes_read), and has more waiting in its socket or not.
  void NoteRead(const ServerConnection* conn, int64_t bytes_read, bool more_waiting, int64_t now_ms);
  // The holder's request is whole: its calls hold it until LeaveIfWhole.
  void NoteWhole(const ServerConnection* conn, int64_t now_ms);
  // Leave, when `conn` holds the pass and its request is whole.
  void LeaveIfWhole(ServerConnection* conn, int64_t now_ms);

  // The milliseconds during which the server was busy with requests read
  // under the pass: reading them while their bytes waited in the socket,
  // and serving them once whole until they left the held bytes. A
  // connection waiting in line is not held to owe its request meanwhile;
  // the time a holder waits for its peer's bytes runs the others' clocks.
  int64_t busy_ms(int64_t now_ms) const;
  // What the holder's request owes at the moment it is judged: the bytes it
  // still lacks, and the milliseconds its request time-out leaves it to
  // bring them. Unknown (kUnknown) for an HTTP request, or without a
  // time-out: the holder is then asked kLeastPace.
  struct Owed {
    static constexpr int64_t kUnknown = -1;
    int64_t lacking = kUnknown;
    int64_t ms_left = kUnknown;
  };
  // The holder, if any; outside the pass's lock, for what it owes.
  std::shared_ptr<ServerConnection> holder() const;
  // Whether `holder` still holds the pass and others wait in line for it.
  bool OthersWaitFor(const ServerConnection* holder) const;
  // `holder` when it still holds the pass and is a laggard at `now_ms`, owing
  // `owed`, else null; asked every few tens of milliseconds, it judges each
  // window that has passed.
  std::shared_ptr<ServerConnection> Laggard(const std::shared_ptr<ServerConnection>& holder, const Owed& owed,
                                            int64_t now_ms);

 private:
  // Gives the pass, when it is free, to the one in line that still needs it
  // and is the most ready (ServerConnection::Readiness), the lightest among
  // those; it goes to `*granted`.
  void GrantLocked(int64_t now_ms, std::shared_ptr<ServerConnection>* granted);
  // Leave, or with `whole_only` LeaveIfWhole.
  void LeaveWhen(ServerConnection* conn, bool whole_only, int64_t now_ms);
  // Ends the interval of busy time under way, if one is.
  void StopBusyLocked(int64_t now_ms);
  int64_t BusyLocked(int64_t now_ms) const;
  // Whether `came` bytes in `peer_ms` of its peer's time is too slow for
  // what the holder owes.
  static bool Slow(int64_t came, int64_t peer_ms, const Owed& owed);

  static constexpr int64_t kNone = -1;
  struct InLine {
    std::weak_ptr<ServerConnection> conn;
    int64_t since_ms;
  };
  const int64_t long_wait_ms_;

  std::atomic<const ServerConnection*> holder_{nullptr};
  mutable std::mutex mu_;
  std::weak_ptr<ServerConnection> held_by_;           // under mu_
  int64_t read_before_ = 0;                           // under mu_: the holder's bytes_read when it took it
  int64_t granted_ms_ = 0;                            // under mu_: when it took it
  int64_t granted_busy_ms_ = 0;                       // under mu_: BusyLocked then
  int64_t received_ = 0;                              // under mu_: bytes read under the pass
  int64_t window_ms_ = 0;                             // under mu_: when the pace window under way began
  int64_t window_received_ = 0;                       // under mu_: received_ then
  int64_t window_busy_ms_ = 0;                        // under mu_: BusyLocked then
  int slow_windows_ = 0;                              // under mu_: slow ones in a row so far
  bool whole_ = false;                                // under mu_: the holder's request is whole
  int64_t busy_ms_ = 0;                               // under mu_: ended intervals
  int64_t busy_since_ms_ = kNone;                     // under mu_: the interval under way
  bool last_to_long_wait_ = false;                    // under mu_: the last turn went to one that waited long
  std::vector<InLine> line_;                          // under mu_, first come first
  // Those in line, so that each is in it once; one that left is skipped
  // when its turn comes.
  std::unordered_set<const ServerConnection*> in_line_;  // under mu_
};

}  // namespace dovex::orvo::rpc::detail
