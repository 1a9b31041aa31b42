// The expiry of records that stop being reported, and the disk status pass
// that feeds the cluster rates.

#include <memory>

#include "common/configs.h"
#include "orvo_log.h"
#include "store/connection_text.h"
#include "store/disk_state.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/statistics/counter_copy.h"
#include "store/master/quarnel/statistics/quarnel_count.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "store/pg_id.h"

namespace dovex::orvo::store::qn {
namespace {

// Whether a record last stamped `stamp` is stale at `now`: older than the
// time-out, in whole seconds on both sides (an age of exactly the time-out
// is not stale).
class StaleTest {
 public:
  // Clock and time-out are each read once, at construction, so every record of one pass is judged
  // against the same moment.
  explicit StaleTest(CounterTime now)
      : now_s_(WholeSeconds(now)),
        timeout_ms_(MasterConfig::GetInstance().Get(&common::Configs::qn_counter_checkout_ms)) {}
  bool operator()(CounterTime stamp) const {
    // With a time-out of 10000 ms, an age of 10 s gives 10000 and the record stays, while 11 s
    // gives 11000 and it is stale. A time-out of 2500 ms takes effect at 3 s.
    return (now_s_ - WholeSeconds(stamp)) * 1000 > timeout_ms_;
  }

 private:
  int64_t now_s_;
  int64_t timeout_ms_;
};

}  // namespace

void QueryDiskStatus(const TopologyLinks& links, DiskStatusMap* statuses) {
  for (auto& [disk_id, text] : *statuses) {
    QNDiskState state;
    // The empty word stands for a disk the topology does not find; WriteStatus treats it like a
    // missing entry.
    text = links.FindDiskState(disk_id, &state) ? DiskStatusWord(state) : "";
  }
}

void QuarnelCounter::CheckUpdateTimeOut() {
  CheckUpdatePoolInfo();
  CheckUpdateDiskInfo();
  CheckUpdateConnInfo();
}

void QuarnelCounter::CheckUpdatePoolInfo() {
  const StaleTest stale(Now());
  for (auto pool = pg_counts_.begin(); pool != pg_counts_.end();) {
    PgCountMap& pgs = pool->second;
    for (auto pg = pgs.begin(); pg != pgs.end();) {
      if (!stale(pg->second.update_time)) {
        ++pg;
        continue;
      }
      // The line is written before the erase because the id lives in the node that erase destroys.
      // The iterator erase returns continues the walk.
      QN_LIMITED_LOG(expired_pg_lines_, info) << "timeout delete pgid=" << PGIdText(pg->first);
      pg = pgs.erase(pg);
    }
    if (!pgs.empty()) {
      ++pool;
      continue;
    }
    // A pool whose last PG expired loses its totals too. They go first, since the key is read from
    // the entry erased below.
    pool_counts_.erase(pool->first);
    QN_LOG(info) << "timeout delete poolid=" << static_cast<unsigned>(pool->first);
    pool = pg_counts_.erase(pool);
  }
}

void QuarnelCounter::CheckUpdateDiskInfo() {
  const StaleTest stale(Now());
  for (auto topo = disk_counts_.begin(); topo != disk_counts_.end();) {
    DiskCountMap& disks = topo->second;
    for (auto disk = disks.begin(); disk != disks.end();) {
      if (!stale(disk->second.update_time)) {
        ++disk;
        continue;
      }
      QN_LIMITED_LOG(expired_disk_lines_, info) << "timeout diskid=" << disk->first;
      // A silent disk that now has another root, or none, is dropped from this one. Filed roots
      // are never negative, so a negative answer always differs.
      if (TopoIdOfDisk(disk->first) != topo->first) {
        disk = disks.erase(disk);
        continue;
      }
      // Still in its root: kept, with nothing measured, until it reports
      // again or leaves the root.
      ZeroDiskInfo(&disk->second);
      ++disk;
    }
    // Zeroed disks still count as entries, so a root goes only once all its disks were erased.
    if (!disks.empty()) {
      ++topo;
      continue;
    }
    QN_LOG(info) << "delete topoid=" << topo->first;
    topo_counts_.erase(topo->first);
    topo = disk_counts_.erase(topo);
  }
}

void QuarnelCounter::CheckUpdateConnInfo() {
  const StaleTest stale(Now());
  for (auto host = conn_counts_.begin(); host != conn_counts_.end();) {
    if (!stale(host->second.update_time)) {
      ++host;
      continue;
    }
    QN_LIMITED_LOG(expired_conn_lines_, info)
        << "conn info timeout, hostip=" << Ipv4Text(host->first);
    // The host's share must be given back while its list still exists, or AddConnsInfoCounter
    // would see less room than there is.
    conns_kept_ -= host->second.conns.size();
    host = conn_counts_.erase(host);
  }
}

void QuarnelCounter::UpdateDiskStatus() {
  // Both tasks below hold the map through the shared pointer, so it outlives this method. Only
  // disk ids are filled in here.
  auto statuses = std::make_shared<DiskStatusMap>();
  for (const auto& [topo_id, disks] : disk_counts_) {
    for (const auto& [disk_id, disk] : disks) statuses->emplace(disk_id, "");
  }
  const TopologyLinks* links = &topology_->links();
  // Disk states belong to the update thread; the words come back here.
  update_->Submit([this, links, statuses] {
    QueryDiskStatus(*links, statuses.get());
    Submit([this, statuses] { WriteStatus(*statuses); });
  });
}

void QuarnelCounter::WriteStatus(const DiskStatusMap& statuses) {
  for (auto& [topo_id, disks] : disk_counts_) {
    for (auto& [disk_id, disk] : disks) {
      // The words belong to the disks known when the pass began. A disk filed since then is not
      // found and has its status cleared, and a word for a disk erased since then is ignored.
      auto found = statuses.find(disk_id);
      if (found != statuses.end() && !found->second.empty()) {
        disk.status = found->second;
        continue;
      }
      disk.status.clear();
      QN_LIMITED_LOG(disk_without_status_lines_, info)
          << "query disk status failed, disk=" << disk_id;
    }
  }
  CalculateClusterRate();
}

}  // namespace dovex::orvo::store::qn
