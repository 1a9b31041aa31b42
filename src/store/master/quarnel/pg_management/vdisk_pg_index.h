// The index from each vdisk to the ids of the PGs that have a shard on it, in
// insertion order (a PG with two shards on one vdisk is listed twice). A
// vdisk enters with its first PG and leaves when its list becomes empty.
// Part of the PG registry: update thread only.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <unordered_map>
#include <vector>

#include "store/master/quarnel/placement/shard_change_log.h"

namespace dovex::orvo::store::qn {

class VDiskPGIndex {
 public:
  using PGIdList = std::vector<uint32_t>;

  // Appends the PG to the vdisk's list, creating the list ("Insert vdisk:")
  // or adding to it ("Add vdisk:"); duplicates are kept.
  void Insert(uint32_t vdisk_id, uint32_t pg_id);
  // Removes the first occurrence of the PG from the vdisk's list; erases the
  // vdisk when its list is (or was) empty. An unknown vdisk, or a PG the
  // non-empty list does not hold, changes nothing.
  void Delete(uint32_t vdisk_id, uint32_t pg_id);
  // Removes every PG of the pool from every list, leaving emptied lists in
  // place (the PGs' own deletion erases those vdisks).
  void RemovePool(uint8_t pool_id);
  void Clear() {
    lists_.clear();
    changes_.Reset();
  }

  // The vdisk's list; null when the vdisk is not in the index.
  const PGIdList* Find(uint32_t vdisk_id) const;
  // Writes the table of PG counts per vdisk: a "disk_id" / "pg_count"
  // heading, then one line per vdisk (count = list length).
  void WritePGCounts(std::ostream& os) const;
  size_t size() const { return lists_.size(); }
  // Every vdisk in the index, ascending.
  std::vector<uint32_t> VdiskIds() const;
  const ShardChangeLog& changes() const { return changes_; }

 private:
  std::unordered_map<uint32_t, PGIdList> lists_;
  ShardChangeLog changes_;
};

}  // namespace dovex::orvo::store::qn
