#pragma once

// The disk manager as the topology and the placement see it: a state per
// disk id, and the dead time-outs and view reloads asked of it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <unordered_map>

#include "store/disk_state.h"
#include "store/master/quarnel/topology/topology_links.h"

namespace dovex::orvo::store::qn::testing {

// The state table: every access that could change it counts as a change, so
// that readers who keep what they read know when to read again.
class CountedStates {
 public:
  using Table = std::unordered_map<uint32_t, QNDiskState>;

  CountedStates& operator=(std::initializer_list<Table::value_type> states) {
    ++changes_;
    table_ = states;
    return *this;
  }
  QNDiskState& operator[](uint32_t disk_id) {
    ++changes_;
    return table_[disk_id];
  }
  size_t erase(uint32_t disk_id) {
    ++changes_;
    return table_.erase(disk_id);
  }
  void clear() {
    ++changes_;
    table_.clear();
  }
  Table::iterator begin() {
    ++changes_;
    return table_.begin();
  }
  Table::iterator end() { return table_.end(); }
  Table::const_iterator begin() const { return table_.begin(); }
  Table::const_iterator end() const { return table_.end(); }
  Table::const_iterator find(uint32_t disk_id) const { return table_.find(disk_id); }
  size_t count(uint32_t disk_id) const { return table_.count(disk_id); }
  size_t size() const { return table_.size(); }
  uint64_t changes() const { return changes_; }

 private:
  Table table_;  // a hash map, as the disk manager's table
  uint64_t changes_ = 0;
};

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
  uint64_t StateChanges() const override { return states.changes(); }

  CountedStates states;
  std::map<uint32_t, uint64_t> dead_msec;
  int reloads = 0;
};

}  // namespace dovex::orvo::store::qn::testing
