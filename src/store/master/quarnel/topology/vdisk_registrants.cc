/*
 * Keeps each disk's address and a count per address in step, so HeldBy needs no scan.
 */
#include "store/master/quarnel/topology/vdisk_registrants.h"

namespace dovex::orvo::store::qn {

std::string VdiskRegistrants::AddressOf(const std::string& peer) {
  // Cuts at the last colon: "node7:81" gives "node7".
  const size_t colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

void VdiskRegistrants::Add(uint32_t disk_id, const std::string& address) {
  const auto [it, added] = address_of_.emplace(disk_id, address);
  // A known disk id keeps its first address and is not counted twice.
  if (added) ++held_[address];
}

void VdiskRegistrants::Remove(uint32_t disk_id) {
  const auto it = address_of_.find(disk_id);
  if (it == address_of_.end()) return;
  const auto held = held_.find(it->second);
  // Addresses left without disks are dropped, so held_ does not grow with past ones.
  if (--held->second == 0) held_.erase(held);
  address_of_.erase(it);
}

size_t VdiskRegistrants::HeldBy(const std::string& address) const {
  const auto it = held_.find(address);
  return it == held_.end() ? 0 : it->second;
}

}  // namespace dovex::orvo::store::qn
