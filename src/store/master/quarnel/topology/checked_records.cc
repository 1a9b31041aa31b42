/*
 * Packs the checked texts of a disk's record into one string and later compares a new record with
 * it in place, without building a second string.
 */
#include "store/master/quarnel/topology/checked_records.h"

#include <array>
#include <cstring>
#include <utility>

#include "quarnel.pb.h"

namespace dovex::orvo::store::qn {
namespace {

// The texts the check reads, in the order they are kept.
std::array<const std::string*, 4> Texts(const ::store::RegisterDiskRequest& record) {
  return {&record.disk_uuid(), &record.disk_addr(), &record.qna_addr(), &record.host_name()};
}

}  // namespace

bool CheckedRecords::Holds(const ::store::RegisterDiskRequest& record) const {
  const auto entry = records_.find(record.disk_id());
  if (entry == records_.end()) return false;
  const std::string& kept = entry->second;
  size_t at = 0;
  for (const std::string* text : Texts(record)) {
    const size_t size = text->size();
    // The length byte is compared first, so memcmp only reads bytes that Remember stored. It is
    // read as unsigned because a length above 127 would be negative in a signed char.
    if (at >= kept.size() || static_cast<unsigned char>(kept[at]) != size ||
        std::memcmp(kept.data() + at + 1, text->data(), size) != 0) {
      return false;
    }
    at += 1 + size;
  }
  return true;
}

void CheckedRecords::Remember(const ::store::RegisterDiskRequest& record) {
  std::string kept;
  for (const std::string* text : Texts(record)) {
    if (text->size() > 0xFF) return;  // longer than any text the check lets pass
    // The length keeps neighbouring texts apart: "ab", "c" and "a", "bc" would otherwise be kept
    // alike.
    kept += static_cast<char>(text->size());
    kept += *text;
  }
  records_[record.disk_id()] = std::move(kept);
}

}  // namespace dovex::orvo::store::qn
