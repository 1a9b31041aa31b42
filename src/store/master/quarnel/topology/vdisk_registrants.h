// The storage nodes that registered the unattached vdisks: for each such
// vdisk the address of the node that registered it, and how many each
// address holds, so that no address takes more than its share of the room
// registrations have. A vdisk leaves the table when it leaves the unattached
// ones (attached by an operator, or removed); vdisks that an operator
// registered are not in it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace dovex::orvo::store::qn {

class VdiskRegistrants {
 public:
  // The address that counts for a peer ("ip:port"): its host part.
  static std::string AddressOf(const std::string& peer);

  // The unattached vdisk `disk_id` was registered from `address`.
  void Add(uint32_t disk_id, const std::string& address);
  // The vdisk is no longer unattached; nothing when it is not in the table.
  void Remove(uint32_t disk_id);
  // The unattached vdisks registered from `address`.
  size_t HeldBy(const std::string& address) const;
  size_t size() const { return address_of_.size(); }

 private:
  std::unordered_map<uint32_t, std::string> address_of_;  // disk id -> address
  std::unordered_map<std::string, size_t> held_;          // address -> vdisks, never 0
};

}  // namespace dovex::orvo::store::qn
