// The cluster's recovery bandwidth account as the PG machines charge it:
// before a recovery, back-fill or migration copies data, its action asks for
// the PG's bandwidth (MB/s) on the hosts it reads (sources) and writes
// (destinations); the command's completion gives the same back. Hosts are
// topology Host bucket ids; a host listed twice is charged twice. The
// account itself lives outside the PG core; start-up hands it to the
// registry (PGMgt::SetRecoveryThrottle).
#pragma once

#include <cstdint>
#include <vector>

namespace dovex::orvo::store::qn {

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
};

}  // namespace dovex::orvo::store::qn
