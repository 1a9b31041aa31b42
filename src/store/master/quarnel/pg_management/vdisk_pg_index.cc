/*
 * Maps a vdisk to the PGs with a shard on it and records single additions and removals in a change
 * log, so that a reader can follow them without rescanning the lists. Insert and Delete keep list
 * and log in step, while RemovePool changes many lists at once and resets the log instead.
 */
#include "store/master/quarnel/pg_management/vdisk_pg_index.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "orvo_log.h"
#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::store::qn {

void VDiskPGIndex::Insert(uint32_t vdisk_id, uint32_t pg_id) {
  auto [it, inserted] = lists_.try_emplace(vdisk_id);
  it->second.push_back(pg_id);
  changes_.Listed(vdisk_id, pg_id);
  if (inserted) {
    QN_LOG(info) << "Insert vdisk:" << vdisk_id << ", pg_id:" << PGIDFormatter(pg_id) << ".";
  } else {
    QN_LOG(info) << "Add vdisk:" << vdisk_id << ", pg_id:" << PGIDFormatter(pg_id) << ".";
  }
}

void VDiskPGIndex::Delete(uint32_t vdisk_id, uint32_t pg_id) {
  auto it = lists_.find(vdisk_id);
  if (it == lists_.end()) return;
  PGIdList& list = it->second;
  // A list already emptied by RemovePool skips the search and falls through to the erase, with no
  // change logged.
  if (!list.empty()) {
    auto found = std::find(list.begin(), list.end(), pg_id);
    if (found == list.end()) return;
    list.erase(found);
    changes_.Unlisted(vdisk_id, pg_id);
    QN_LOG(info) << "Delete pg_id: " << PGIDFormatter(pg_id) << " from vdisk_id: " << vdisk_id
                 << ".";
    if (!list.empty()) return;
  }
  QN_LOG(info) << "Free pg_id in vdisk_id: " << vdisk_id << ".";
  lists_.erase(it);
}

void VDiskPGIndex::RemovePool(uint8_t pool_id) {
  // The removals below are not logged one by one, so the earlier changes no longer lead to the
  // current lists.
  changes_.Reset();
  for (auto& [vdisk, list] : lists_) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [pool_id](uint32_t pg) { return GetPoolIdByPGId(pg) == pool_id; }),
               list.end());
  }
}

// The pointer survives insertions of other vdisks, but not the erasure of this one.
const VDiskPGIndex::PGIdList* VDiskPGIndex::Find(uint32_t vdisk_id) const {
  auto it = lists_.find(vdisk_id);
  return it == lists_.end() ? nullptr : &it->second;
}

void VDiskPGIndex::WritePGCounts(std::ostream& os) const {
  os << std::left << std::setw(16) << "disk_id" << "pg_count" << std::endl;
  for (const auto& [vdisk, list] : lists_) {
    os << std::left << std::setw(16) << vdisk << list.size() << std::endl;
  }
}

std::vector<uint32_t> VDiskPGIndex::VdiskIds() const {
  std::vector<uint32_t> ids;
  ids.reserve(lists_.size());
  for (const auto& entry : lists_) ids.push_back(entry.first);
  // The hash map has no useful order, hence the sort.
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace dovex::orvo::store::qn
