/*
 * Keeps the bandwidth left for the cluster and for single hosts: Left computes a room, Fits tests
 * a copy against the rooms, and Take subtracts it. A room of -1 is spent, and not even a bandwidth
 * of 0 fits it.
 */
#include "store/master/quarnel/pg_management/recovery_throttle.h"

#include <limits>

namespace dovex::orvo::store::qn {
namespace {

bool FitsIn(int64_t room, uint64_t bw) { return room >= 0 && static_cast<uint64_t>(room) >= bw; }

// `room` less `bw`, or -1 when `bw` does not fit.
int64_t Less(int64_t room, uint64_t bw) {
  return FitsIn(room, bw) ? room - static_cast<int64_t>(bw) : -1;
}

}  // namespace

int64_t BandwidthRoom::Left(uint64_t limit, uint64_t used) {
  if (used > limit) return -1;
  const uint64_t left = limit - used;
  // Capped so the cast cannot make a huge room negative, which would read as spent.
  constexpr auto kMost = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(left < kMost ? left : kMost);
}

bool BandwidthRoom::Fits(const std::vector<uint32_t>& src_hosts,
                         const std::vector<uint32_t>& dst_hosts, uint64_t bw) const {
  if (!FitsIn(cluster, bw)) return false;
  for (const auto* side : {&src_hosts, &dst_hosts}) {
    for (uint32_t id : *side) {
      auto host = hosts.find(id);
      // A host without an entry is unlimited here; only the cluster's room binds it.
      if (host != hosts.end() && !FitsIn(host->second, bw)) return false;
    }
  }
  return true;
}

void BandwidthRoom::Take(const std::vector<uint32_t>& src_hosts,
                         const std::vector<uint32_t>& dst_hosts, uint64_t bw) {
  TakeCluster(bw);
  for (const auto* side : {&src_hosts, &dst_hosts}) {
    // A host on both sides pays twice: room 100 less 40 twice leaves 20.
    for (uint32_t id : *side) TakeHost(id, bw);
  }
}

void BandwidthRoom::TakeCluster(uint64_t bw) { cluster = Less(cluster, bw); }

void BandwidthRoom::TakeHost(uint32_t host, uint64_t bw) {
  auto it = hosts.find(host);
  if (it != hosts.end()) it->second = Less(it->second, bw);
}

}  // namespace dovex::orvo::store::qn
