// The texts of the current, excluded and chosen disks in a choice's log lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dovex::orvo::store::qn {

// ", cur disk list: [ 3 4], exclude_vdisk_id set: [ 9]"
std::string CurAndExcludedText(const std::vector<uint32_t>& cur,
                               const std::vector<uint32_t>& excluded);
// ", out disk list: [ 7 12]"
std::string ChosenText(const std::vector<uint32_t>& out);

// The disks a walk for one disk passed over because they cannot be chosen,
// told in one line per walk rather than one per disk (a dead cluster would
// write a line per disk per attempt).
class UnchoosableDisks {
 public:
  // A disk that fails the choice test; `usable`: IN and up (DiskJudgement).
  void Add(bool usable) { ++(usable ? too_full_ : not_usable_); }
  bool empty() const { return not_usable_ + too_full_ == 0; }
  // "<n> disks below bucket <id> cannot be chosen (<a> out, down or dead,
  // <b> too full), <c> can"
  std::string Text(uint32_t bucket_id, size_t choosable) const;

 private:
  uint64_t not_usable_ = 0;
  uint64_t too_full_ = 0;
};

}  // namespace dovex::orvo::store::qn
