// The registration records of the tree's disks that passed the check of their
// texts (RegistrationTextFault), by disk id: a storage node sends its disk's
// record with every heartbeat, and a record already checked and unchanged
// need not be parsed again (the check's addresses cost the update thread a
// quarter of a heartbeat). Only the texts the check reads are compared, byte
// for byte: a record that differs in any of them is checked afresh. About
// 160 bytes a disk.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace store {
class RegisterDiskRequest;
}  // namespace store

namespace dovex::orvo::store::qn {

class CheckedRecords {
 public:
  // Whether `record`'s texts are those of the last record of its disk that
  // was remembered.
  bool Holds(const ::store::RegisterDiskRequest& record) const;
  // Remembers `record`, which passed the check, as its disk's (a disk of
  // the tree: the entries stay as many as the tree's disks).
  void Remember(const ::store::RegisterDiskRequest& record);
  // Forgets disk `disk_id`'s record (the tree's, as the disk leaves it).
  void Forget(uint64_t disk_id) { records_.erase(disk_id); }
  size_t size() const { return records_.size(); }

 private:
  // The record's texts, each after its length in one byte.
  std::unordered_map<uint64_t, std::string> records_;
};

}  // namespace dovex::orvo::store::qn
