// The PGs whose data copy (in-place recovery, back-fill, migration) waits to
// be tried again. The PG's machine waits for the copy's finishing event,
// which takes it back to the state that decides again; the event comes
// qn_gen_pg_event_ms after the copy was refused bandwidth, failed, or was
// replaced while the machine still waited for it. Only when it comes
// changes here, nothing else (the same events, queued the same way):
//
//   - A PG refused bandwidth waits in line for it. Whenever bandwidth may
//     have come free (a charge given back, a woken PG that took none), the
//     waiters refused earliest whose request fits what the account could
//     admit now, less what the PGs woken before them are about to ask for,
//     get their event at once. So a return wakes only as many PGs as its
//     room takes, the oldest first, and a PG blocked on a busy host lets a
//     younger one on free hosts pass. A woken PG keeps its place until it
//     asks again; refused again, it waits on in that place with the retry
//     it had.
//   - Once the PG asks again (its copy's action runs), the retry it waited
//     for is no longer due: a PG that went on meanwhile, with a new copy
//     out, is not pulled back from that copy.
//
// Update thread only, as the registry that owns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace dovex::orvo::store::qn {

class PGMgt;
struct BandwidthRoom;

class CopyWaits {
 public:
  // One wait: the PG and the event (on machine number `machine`) that ends
  // it.
  struct Key {
    uint32_t pg_id = 0;
    int32_t machine = 0;
    int32_t finished = 0;
    bool operator<(const Key& other) const {
      return std::tie(pg_id, machine, finished) <
             std::tie(other.pg_id, other.machine, other.finished);
    }
  };
  // What a PG asked of the account.
  struct Request {
    std::vector<uint32_t> src_hosts;
    std::vector<uint32_t> dst_hosts;
    uint64_t bw = 0;
  };
  // A wait that ended; `ticket` 0: there was none.
  struct Place {
    uint64_t ticket = 0;
    bool woken = false;  // woken in the line for bandwidth
  };

  // `registry` (not owned) holds the PGs, the event queue and the account.
  explicit CopyWaits(PGMgt* registry) : registry_(registry) {}
  CopyWaits(const CopyWaits&) = delete;
  CopyWaits& operator=(const CopyWaits&) = delete;

  // The PG asks again: its wait ends (out of the line; its retry no longer
  // due) and is handed back, for Refused.
  Place Leave(const Key& key);
  // The account refused the PG: it waits in line, in `earlier`'s place and
  // with that wait's retry when it had one, else last, with its finishing
  // event armed qn_gen_pg_event_ms from now.
  void Refused(const Key& key, Request request, const Place& earlier);
  // The copy failed, or was replaced while the machine waits for it: the
  // finishing event qn_gen_pg_event_ms from now, unless the PG asks again
  // first.
  void RetryLater(const Key& key);
  // Bandwidth may have come free: wakes the waiters in line that fit, the
  // oldest first.
  void Wake();

  // PGs waiting in line for bandwidth, woken ones included.
  size_t in_line() const { return line_.size(); }
  // Forgets every wait; retries already armed find none.
  void Clear();

 private:
  struct Waiter {
    Key key;
    Request request;
    bool woken = false;
  };
  // Arms the retry of the wait `ticket` of `key`.
  void ArmRetry(const Key& key, uint64_t ticket);
  // When the retry of `ticket` is due: the wait ends if the PG still waits
  // in it; true when the event is still to be queued (not woken before).
  bool RetryDue(const Key& key, uint64_t ticket);
  // Whether the PG's machine now takes the event that ends the wait.
  bool Awaits(const Key& key) const;
  // What the woken waiters are about to ask for, counted as the account
  // would charge it (the cluster once, each listed host as often as
  // listed): added or taken off.
  void Promise(const Request& request, bool add);

  PGMgt* registry_;
  uint64_t last_ticket_ = 0;
  std::map<Key, uint64_t> tickets_;  // the wait of each waiting PG and event
  std::map<uint64_t, Waiter> line_;  // those waiting for bandwidth, by ticket
  uint64_t promised_cluster_ = 0;
  std::unordered_map<uint32_t, uint64_t> promised_hosts_;
  size_t woken_ = 0;  // waiters in line woken, not back yet
};

}  // namespace dovex::orvo::store::qn
