#pragma once

// The disk manager as the topology and the placement see it: a state per
// disk id, and the dead time-outs and view reloads asked of it.

#include <cstdint>
#include <map>
#include <unordered_map>

#include "store/disk_state.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn::testing {

class FakeDiskManager : public DiskLiveness {
 public:
  bool FindDiskState(uint32_t disk_id, QNDiskState* state) const override {
    auto it = states.find(disk_id);
    if (it == states.end()) return false;
    *state = it->second;
    return true;
  }
  void SetDiskDeadTimeMs(uint32_t disk_id, uint64_t msec) override {
    if (states.count(disk_id) != 0) dead_msec[disk_id] = msec;
  }
  void ReloadDiskView() override { ++reloads; }

  std::unordered_map<uint32_t, QNDiskState> states;  // a hash map, as the disk manager's table
  std::map<uint32_t, uint64_t> dead_msec;
  int reloads = 0;
};

}  // namespace dovex::orvo::store::qn::testing
