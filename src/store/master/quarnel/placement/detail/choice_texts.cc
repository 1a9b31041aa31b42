/*
 * Builds log fragments from disk ids and counters. Each id is preceded by a space, so an empty
 * list prints as "[]".
 */
#include "store/master/quarnel/placement/detail/choice_texts.h"

#include <sstream>

namespace dovex::orvo::store::qn {

std::string CurAndExcludedText(const std::vector<uint32_t>& cur,
                               const std::vector<uint32_t>& excluded) {
  std::ostringstream text;
  text << ", cur disk list: [";
  for (uint32_t id : cur) text << " " << id;
  text << "], exclude_vdisk_id set: [";
  for (uint32_t id : excluded) text << " " << id;
  text << "]";
  return text.str();
}

std::string ChosenText(const std::vector<uint32_t>& out) {
  std::ostringstream text;
  text << ", out disk list: [";
  for (uint32_t id : out) text << " " << id;
  text << "]";
  return text.str();
}

std::string UnchoosableDisks::Text(uint32_t bucket_id, size_t choosable) const {
  std::ostringstream text;
  // With 3 not usable, 2 too full and 7 choosable below bucket 12: "5 disks below bucket 12 cannot
  // be chosen (3 out, down or dead, 2 too full), 7 can".
  text << not_usable_ + too_full_ << " disks below bucket " << bucket_id << " cannot be chosen ("
       << not_usable_ << " out, down or dead, " << too_full_ << " too full), " << choosable
       << " can";
  return text.str();
}

}  // namespace dovex::orvo::store::qn
