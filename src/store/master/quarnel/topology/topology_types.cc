/*
 * Converts the topology's enums to their fixed texts, and level names back to values, through
 * constant tables indexed by the enum value. Each conversion to text tests the range before it
 * indexes, so a value outside its table gives an empty string. A new enum value needs its text at
 * the same position.
 */
#include "store/master/quarnel/topology/topology_types.h"

#include "store/master/common/record_write.h"

namespace dovex::orvo::store::qn {
namespace {

// Index = BucketType value (0..7).
constexpr const char* kLevelNames[] = {"Root", "Region", "DataCenter", "Room",
                                       "Row",  "Rack",   "Host",       "Disk"};

// Index = DiskStatus value.
constexpr const char* kDiskStatusTexts[] = {"IN", "OUT", "MAINTAINING"};

// Index = TopoErr value.
constexpr const char* kTopoErrTexts[] = {
    "Success.",
    "Root not found.",
    "Rack not found.",
    "Host not found.",
    "Bucket exists.",
    "Bucket not found.",
    "Bucket still has children.",
    "Child type not match.",
    "Child has a parent.",
    "Parent of child not found.",
    "Disk already mapped to a bucket.",
    "Disk not found.",
    "Root sla not found.",
    "Failed to save Json.",
    "Failed to encode.",
    "Failed to decode.",
    "Failed to write etcd.",
    "None topo is exist.",
    "Failed to read ETCD",
    "VDISK has already been OUT",
    "VDISK has already been DEAD",
    "VDISK has already been IN",
    kStoreDidNotAnswer,
};

template <class Table>
constexpr int Size(const Table& table) {
  // The table arrives by reference, so sizeof sees the whole array; the signed result compares
  // directly with enum values that may be negative.
  return static_cast<int>(sizeof(table) / sizeof(table[0]));
}

}  // namespace

std::string BucketType2Str(BucketType type) {
  // The two negative values are answered before the range check, which would turn them into "".
  if (type == kBucketNone) return "None";
  if (type == kBucketUnknown) return "Unknown";
  if (type < 0 || type >= Size(kLevelNames)) return "";
  return kLevelNames[type];
}

BucketType Str2BucketType(const std::string& text) {
  for (int level = 0; level < Size(kLevelNames); ++level) {
    if (text == kLevelNames[level]) return static_cast<BucketType>(level);
  }
  return kBucketUnknown;
}

std::string DiskStatus2Str(DiskStatus status) {
  if (status < 0 || status >= Size(kDiskStatusTexts)) return "";
  return kDiskStatusTexts[status];
}

std::string TopoErr2Str(TopoErr err) {
  if (err < 0 || err >= Size(kTopoErrTexts)) return "";
  return kTopoErrTexts[err];
}

}  // namespace dovex::orvo::store::qn
