// The enumerations of the topology and their texts. Texts are part of the
// console's and the logs' observable output; parsers match exactly and
// case-sensitively. Service levels, write and protect policies and EC types
// are the schema's enums, with their texts in store/schema_enum_text.h.
#pragma once

#include <cstdint>
#include <string>

namespace dovex::orvo::store::qn {

// A level of the failure-domain tree; a larger level lies deeper.
enum BucketType : int32_t {
  kBucketUnknown = -1,  // undetermined
  kBucketNone = -2,     // the child type of a disk
  kBucketRoot = 0,
  kBucketRegion = 1,
  kBucketDataCenter = 2,
  kBucketRoom = 3,
  kBucketRow = 4,
  kBucketRack = 5,
  kBucketHost = 6,
  kBucketDisk = 7,
};

// "Root" ... "Disk" for 0..7, "None" for -2, "Unknown" for -1, "" otherwise.
std::string BucketType2Str(BucketType type);
// 0..7 for "Root" ... "Disk"; -1 for every other text ("None" included).
BucketType Str2BucketType(const std::string& text);

// The service state of a disk bucket. Only IN disks count in the statistics
// of the buckets above them.
enum DiskStatus : int32_t { kDiskIn = 0, kDiskOut = 1, kDiskMaintain = 2 };

// "IN", "OUT", "MAINTAINING"; "" otherwise.
std::string DiskStatus2Str(DiskStatus status);

// A disk's liveness change as the topology hands it on to the PG layer.
enum TopoEvent : int32_t { kTopoEventUp = 0, kTopoEventDown = 1, kTopoEventDead = 2 };

// The result of a topology operation; 0 is success.
enum TopoErr : int32_t {
  kTopoOk = 0,
  kTopoRootNotFound = 1,
  kTopoRackNotFound = 2,
  kTopoHostNotFound = 3,
  kTopoBucketExists = 4,
  kTopoBucketNotFound = 5,
  kTopoBucketHasChildren = 6,
  kTopoChildTypeMismatch = 7,
  kTopoChildHasParent = 8,
  kTopoParentNotFound = 9,
  kTopoDiskAlreadyMapped = 10,
  kTopoDiskNotFound = 11,
  kTopoRootSlaNotFound = 12,
  kTopoSaveJsonFailed = 13,
  kTopoEncodeFailed = 14,
  kTopoDecodeFailed = 15,
  kTopoWriteEtcdFailed = 16,
  kTopoNoneExists = 17,
  kTopoReadEtcdFailed = 18,
  kTopoDiskAlreadyOut = 19,
  kTopoDiskAlreadyDead = 20,
  kTopoDiskAlreadyIn = 21,
  // A save whose write got no answer: the store may hold it, and this master
  // writes it again until it does. The change stays in memory.
  kTopoWriteUnknown = 22,
};

// Whether a save's result leaves the store as it was, so that the caller
// takes its change back: any failure but an unanswered write.
inline bool SaveLeftStoreAsItWas(int32_t saved) {
  return saved != kTopoOk && saved != kTopoWriteUnknown;
}

// The fixed text of each code ("Success.", "Root not found.", ...); "" for a
// value that is no code.
std::string TopoErr2Str(TopoErr err);
inline std::string TopoErr2Str(int err) { return TopoErr2Str(static_cast<TopoErr>(err)); }

// The console's answer to a command whose change of the tree was saved with
// `saved`: "Success", or the save's text.
inline std::string SaveAnswer(TopoErr saved) {
  return saved == kTopoOk ? "Success" : TopoErr2Str(saved);
}

// The value lookups give for "no such root" (and other absent 32-bit ids).
constexpr uint32_t kTopoNotFoundId = 4294967295u;

// The most buckets one JSON import or one automatic build may add. It is
// sized from the largest cluster the master serves, 200,000 disks (the update
// thread answers about that many heartbeats a second), whose whole tree must
// fit one import: 262,144 buckets are those 200,000 disks with 62,144 hosts,
// racks and roots (hosts of 4 disks or more on average, 50,000 of them, and
// 12,144 racks and roots). What one command costs in memory and time stays
// bounded by it.
constexpr uint32_t kMaxBucketsPerChange = 262144;

// The most vdisks, attached or not, that storage nodes' registrations fill
// the topology to: the whole of that largest cluster with room to spare. A
// registration needs no more than the cluster's WWN, which anyone may ask
// for, so this bounds the table that peers grow. An operator's console and
// imports may go past it: they add what an operator chose.
constexpr uint32_t kMaxRegisteredVdisks = 262144;

// The unattached vdisks (registered by nodes, not yet attached by an
// operator) that the nodes at one address may hold: several times the
// largest node, which holds a few hundred. One address, or a few, then
// cannot fill the room above and lock other nodes' new disks out; and what
// they hold stays put (no registration gives way to another), so a flood
// neither burns ids nor grows the disk view past the room.
constexpr uint32_t kMaxUnattachedVdisksPerAddress = 1024;

// How far a disk id or bucket id that a storage node names may lie above the
// highest one handed out, summed over everything nodes name during one
// leadership (ids named within it raise the highest one, never past this
// master's reach): as many ids as the largest cluster holds vdisks. So a
// store restored from a copy taken before every vdisk of the cluster was
// registered again still takes the ids its nodes hold, while a node naming
// an id near the top cannot use up the ids for good.
constexpr uint32_t kNamedIdMargin = 262144;

}  // namespace dovex::orvo::store::qn
