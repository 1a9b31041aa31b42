// The texts of the current, excluded and chosen disks in a choice's log lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace dovex::orvo::store::qn {

// ", cur disk list: [ 3 4], exclude_vdisk_id set: [ 9]"
std::string CurAndExcludedText(const std::vector<uint32_t>& cur,
                               const std::vector<uint32_t>& excluded);
// ", out disk list: [ 7 12]"
std::string ChosenText(const std::vector<uint32_t>& out);

}  // namespace dovex::orvo::store::qn
