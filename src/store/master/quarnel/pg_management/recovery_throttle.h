// The cluster's recovery bandwidth account as the PG machines charge it:
// before a recovery, back-fill or migration copies data, its action asks for
// the PG's bandwidth (MB/s) on the hosts it reads (sources) and writes
// (destinations); the command's completion gives the same back. Hosts are
// topology Host bucket ids; a host listed twice is charged twice. The
// account itself lives outside the PG core; start-up hands it to the
// registry (PGMgt::SetRecoveryThrottle).
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace dovex::orvo::store::qn {

// What the account could still admit: for the cluster and for each host it
// limits, the limit less the charge; -1 where the charge is above the limit
// (nothing fits there, not even 0). A host not listed is not limited.
struct BandwidthRoom {
  int64_t cluster = -1;
  std::unordered_map<uint32_t, int64_t> hosts;

  // The room `limit` leaves with `used` charged.
  static int64_t Left(uint64_t limit, uint64_t used);

  // Whether an admission of `bw` on the listed hosts fits: the cluster and
  // each listed host (tested once, however often listed) have `bw` left.
  bool Fits(const std::vector<uint32_t>& src_hosts, const std::vector<uint32_t>& dst_hosts,
            uint64_t bw) const;
  // Takes what that admission charges: `bw` off the cluster and off each
  // listed host as often as it is listed.
  void Take(const std::vector<uint32_t>& src_hosts, const std::vector<uint32_t>& dst_hosts,
            uint64_t bw);
  // Takes `bw` off the cluster, or off one host (nothing for a host not
  // limited); what does not fit leaves -1.
  void TakeCluster(uint64_t bw);
  void TakeHost(uint32_t host, uint64_t bw);
};

class RecoveryThrottle {
 public:
  virtual ~RecoveryThrottle() = default;

  // True when the cluster and every listed host stay within their limits
  // with `bw` added; the bandwidth is then charged. False charges nothing.
  virtual bool ThrottleApply(const std::vector<uint32_t>& src_hosts,
                             const std::vector<uint32_t>& dst_hosts, uint64_t bw) = 0;
  // Gives back what an admitted ThrottleApply with the same arguments charged.
  virtual void ThrottleReturn(const std::vector<uint32_t>& src_hosts,
                              const std::vector<uint32_t>& dst_hosts, uint64_t bw) = 0;
  // What ThrottleApply would admit now, into *room, and true; ThrottleApply
  // admits exactly what fits it. Charges nothing and logs nothing. False
  // when the account cannot tell: a PG it refused then waits for its
  // delayed retry.
  virtual bool Room(BandwidthRoom* room) {
    (void)room;
    return false;
  }
};

}  // namespace dovex::orvo::store::qn
