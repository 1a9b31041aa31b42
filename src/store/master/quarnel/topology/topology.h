// The cluster's failure-domain tree: roots, racks, hosts and disks with their
// capacity statistics, the protection strategies of the roots, and the disks
// that are registered but not yet placed in the tree.
//
// Locking: one reader-writer lock (rwlock()) guards everything. Operations
// named ...NotSafe, and every operation that changes the tree, expect the
// caller to hold it (shared for reading, exclusive for changing); operations
// named ...Safe / BySafe, and the lookups marked "takes the lock", take it in
// shared mode themselves and must not be called by a thread that holds it.
// All changes run on the update thread.
//
// Lookups report "not found" by a null pointer, id 0, "", false or
// kTopoNotFoundId; changes return TopoErr codes (0 for success) and leave the
// tree as it was when they refuse. Pointers handed out point into the tables
// and stay valid while the caller holds the lock and the bucket exists.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "store/master/quarnel/topology/bucket.h"
#include "store/master/quarnel/topology/bucket_id_allocator.h"
#include "store/master/quarnel/topology/checked_records.h"
#include "store/master/quarnel/topology/disk_change_log.h"
#include "store/master/quarnel/topology/report_disk_info.h"
#include "store/master/quarnel/topology/schema_enums_fwd.h"
#include "store/master/quarnel/topology/strategy_info.h"
#include "store/master/quarnel/topology/strategy_rules.h"
#include "store/master/quarnel/topology/topology_info.h"
#include "store/master/quarnel/topology/topology_types.h"
#include "store/master/quarnel/topology/vdisk_registrants.h"

namespace dovex::orvo::store::qn {

class TopologyLinks;

class Topology {
 public:
  // An empty tree named `name` drawing ids from `allocator`. `links` (may be
  // null) reaches the update pool, the PG layer and the disk manager.
  Topology(std::shared_ptr<BucketIdAllocator> allocator, const std::string& name,
           std::shared_ptr<const TopologyLinks> links = nullptr);
  Topology(const Topology&) = delete;
  Topology& operator=(const Topology&) = delete;

  std::shared_mutex& rwlock() const { return rwlock_; }

  // ---- ids, counts, version (no lock needed for the ids) ----
  uint32_t AllocateBucketId() { return allocator_->AllocBucketId(); }
  uint32_t AllocateDiskId() { return allocator_->AllocDiskId(); }
  BucketIdAllocator& allocator() const { return *allocator_; }
  // Entries of the table of `type` (Root, Rack, Host, Disk: attached disks);
  // 0 for every other type.
  uint32_t CountBuckets(BucketType type) const;
  // Up by 1 on every successful structural change; persisted with the tree.
  uint64_t version() const { return version_; }
  void set_version(uint64_t version) {
    version_ = version;
    disk_changes_.Reset();
    ++version_sets_;
  }
  // Up by 1 at every set_version (a load, an undo), which may take version()
  // back to an earlier value: the pair of both names one shape of the tree.
  uint64_t version_sets() const { return version_sets_; }
  // Goes up with every change of a disk's status, capacity or utilisation
  // and every load of the tree (changes of the tree's shape step version()):
  // readers that keep what they judged of the disks compare it.
  uint64_t disk_changes() const { return disk_changes_.next(); }
  // Which disks those changes were, the latest of them.
  const DiskChangeLog& disk_change_log() const { return disk_changes_; }
  // For a change made to a disk's fields in place, outside this class.
  void NoteDiskChange() { disk_changes_.Reset(); }
  const std::string& name() const { return info_.name; }
  // True when any bucket or disk, attached or not, has bucket id `id`.
  bool IsBucketIdUsed(uint32_t id) const;
  // True when an attached or an unattached disk has disk id `disk_id`.
  bool IsDiskIdUsed(uint32_t disk_id) const;
  // The highest bucket id and disk id present in the tree (0 when none).
  uint32_t HighestBucketIdInUse() const;
  uint32_t HighestDiskIdInUse() const;
  // Disks attached and unattached.
  size_t CountDisks() const { return disks_.size() + unattached_disks_.size(); }
  // The attached disks' registration records that passed their check; a
  // disk's entry goes when the disk leaves the tree. On the update thread.
  CheckedRecords& checked_records() { return checked_records_; }

  // ---- lookups (caller holds the lock) ----
  // Root, Rack, Host and Disk (attached) tables; other types find nothing.
  // Id 0 gives null at once; an id not found logs an info line.
  Bucket* GetBucketByIdNotSafe(BucketType type, uint32_t id) const;
  // The attached disk with this disk id.
  Disk* GetBucketByDiskIdNotSafe(uint32_t disk_id) const;
  Root* GetRootNotSafe(uint32_t root_id) const;
  // `bucket` itself or its nearest ancestor of `type`; null when none.
  Bucket* GetAncestorsBucketByTypeNotSafe(BucketType type, Bucket* bucket) const;
  // Bucket id of the attached disk; 0 when none.
  uint32_t GetBucketIdByDiskId(uint32_t disk_id) const;
  // The attached or unattached disk with this disk id; null when none.
  const Disk* FindDiskById(uint32_t disk_id) const;
  // Name (uuid) of the attached or unattached disk; "" when none.
  std::string GetDiskUUID(uint32_t disk_id) const;
  // Disk id of the attached or unattached disk with this uuid; 0 when none.
  uint32_t FindDisk(const std::string& name) const;
  // True when an attached or an unattached disk has this bucket id.
  bool FindDisk(uint32_t bucket_id) const;
  // True when any bucket or disk (attached or not) has this name.
  bool IfBucketNameExist(const std::string& name) const;
  // True when a root, rack or host has this name.
  bool IsRootRackOrHostName(const std::string& name) const;
  // The same question for many names in one pass over the tree: those of
  // `names` that a bucket or disk has.
  std::unordered_set<std::string_view> TakenBucketNames(
      const std::unordered_set<std::string_view>& names) const;
  // Root: every root (ascending id); Rack, Host: ascending id; Disk: every
  // attached disk by ascending bucket id; anything else: empty. An empty
  // result logs "No root found in current topology.".
  std::vector<Bucket*> GetAllBucketsOfType(BucketType type) const;
  // Breadth first from (type, id), the start included: fn(bucket) level by
  // level, children in list order; missing children skipped. fn must not
  // change the tree.
  void TopoTraversalNotSafe(uint32_t id, BucketType type,
                            const std::function<void(Bucket*)>& fn) const;
  bool IsDiskIDInCurBucketNotSafe(uint32_t disk_id, Bucket* bucket) const;
  // A copy of the unattached disk; an empty Disk (bucket id 0) when none.
  Disk GetUnusedVdisk(uint32_t disk_id) const;
  // Distinct agent addresses among the unattached disks ("" counts once).
  uint32_t GetUnusedHostn() const;
  // Disk ids of the unattached disks, ascending.
  std::vector<uint32_t> UnattachedDiskIds() const;
  // The summary, refreshed in place.
  const TopologyInfo& GetTopologyInfoNotSafe();

  // ---- lookups that take the lock ----
  // Disk buckets below the root, whatever their status; 0 for no root.
  uint32_t GetVdiskCntByTopoId(uint32_t root_id) const;
  // Root of an IN or MAINTAIN attached disk; kTopoNotFoundId otherwise.
  uint32_t GetTopoIdByDisk(uint32_t disk_id) const;
  // The root's service level; 1 (LevelCapacity) when there is no such root.
  ::store::PoolSLAType GetTopologySLAByTopoId(uint32_t root_id) const;
  bool GetSLAWithRoot(uint32_t root_id, ::store::PoolSLAType* sla) const;
  // The root of that level with the most available capacity;
  // kTopoNotFoundId (and a warning) when none.
  uint32_t GetRootWithSLA(::store::PoolSLAType sla) const;
  // The agent address of the attached disk; false (out untouched) when none.
  bool GetQuarnelAgentAddrByVdiskId(uint32_t disk_id, std::string* addr) const;
  // Sums over the roots, in bytes.
  void GetAllTopoCapacityBySafe(uint64_t* capacity, uint64_t* available) const;
  bool GetSingleTopoCapacityBySafe(uint32_t root_id, uint64_t* capacity,
                                   uint64_t* available) const;
  // The group's strategies merged into *levels (present levels are kept);
  // false with a warning when the root or the group is missing.
  bool GetPolicyInfoWithTopoid(uint32_t root_id, int policy_number, StrategyLevels* levels) const;

  // ---- capacity and addresses (caller holds the lock exclusively) ----
  // Adds `delta` to `bucket` and every ancestor up to its root; 5 for a null
  // bucket or a broken parent chain (the walk stops there).
  TopoErr UpdateBucketStatistic(Bucket* bucket, const BucketStatistic& delta);
  // A storage node's capacity report: 0, or 11 for a disk not attached.
  TopoErr UpdateDiskStatisticNotSafe(const ReportDiskInfo& report);
  // The console's form: sizes in MiB, no metadata figures (the disk keeps
  // its metadata sizes and they do not count against the thresholds).
  TopoErr UpdateDiskStatisticNotSafe(uint32_t disk_id, int capacity_mib, int available_mib,
                                     int util);
  TopoErr UpdateDiskAddrNotSafe(uint32_t disk_id, const std::string& addr,
                                const std::string& qna_addr);

  // ---- building and changing the tree (caller holds the lock exclusively) ----
  // Gives the root its default group 0 (in the caller's record too) and adds
  // it: 0, or 4 when the id exists.
  TopoErr AddRoot(Root& root);
  // 0, 4 (id exists), 7 (parent's child type is not this level), 8 (the
  // record names another parent) or 9 (no such parent).
  TopoErr AddRack(uint32_t parent_id, BucketType parent_type, const Rack& rack);
  TopoErr AddHost(uint32_t parent_id, BucketType parent_type, const Host& host);
  // As AddRack, plus 4 for a known uuid, and 10/11 when mapping the disk id
  // fails (the disk then stays in the tree for the caller to remove).
  TopoErr AddDisk(uint32_t parent_id, BucketType parent_type, const Disk& disk);
  // Makes room for `count` more attached disks in the disk indexes, before a
  // whole tree's disks are added.
  void ReserveDisks(size_t count);
  // Records a newly registered vdisk as unattached (status OUT). False, and
  // nothing created, when the bucket id or disk id is already in use.
  bool CreateDisk(const std::string& name, uint32_t bucket_id, uint32_t disk_id,
                  const std::string& addr, const std::string& qna_addr,
                  const std::string& hostname, std::string disk_type);
  TopoErr DiskMapToBucket(uint32_t disk_id, uint32_t bucket_id);
  // Takes the disk out of the unattached table (nothing when absent), and
  // out of the registrants'.
  void RemoveFromUnusedSetByDiskID(uint32_t disk_id);
  // The storage nodes that registered unattached vdisks.
  VdiskRegistrants& registrants() { return registrants_; }
  const VdiskRegistrants& registrants() const { return registrants_; }
  // Moves an unattached disk under the parent (AddDisk's results; 11 when no
  // unattached disk has the id). A refused disk stays unattached, unchanged.
  TopoErr AttachUnattachedDisk(uint32_t disk_id, uint32_t parent_id, BucketType parent_type);
  // 0, 1/2/3 (no such bucket of that level) or 6 (still has children).
  TopoErr RemoveRoot(uint32_t id);
  TopoErr RemoveRack(uint32_t id);
  TopoErr RemoveHost(uint32_t id);
  // By bucket id: 0 or 11. The disk does not go back to the unattached table.
  TopoErr RemoveDisk(uint32_t bucket_id);
  // Service state changes by disk id (0 or 11; MaintainDisk also 19 for an
  // OUT disk and 20 for one the disk manager holds as not up). InDisk and
  // MaintainDisk queue an up or down vdisk event when the status changes.
  TopoErr InDisk(uint32_t disk_id);
  TopoErr OutDisk(uint32_t disk_id);
  TopoErr MaintainDisk(uint32_t disk_id);
  // InDisk on every attached disk (ascending bucket id); the disks it
  // changed, each with the status it had.
  std::vector<std::pair<uint32_t, DiskStatus>> InAllDisks();
  // Records the host name and media type a storage node reports (nothing
  // for an empty host name).
  void SetDiskAttrNotSafe(uint32_t disk_id, const std::string& hostname, ::store::DiskType type);
  // The same for a disk of this tree already found (every heartbeat's).
  static void SetDiskAttr(Disk& disk, const std::string& hostname, ::store::DiskType type);
  // Builds `root_count` roots and `rack_count` racks and places every
  // unattached disk under a host (by host name, else by agent address). No
  // name is given twice: a made-up name ("root" and its id, ...) that is
  // taken gets "-2", "-3", ... added, and a host name that is already
  // another bucket's leaves its vdisks waiting (one log line names them).
  void AutoBuildTopology(uint32_t root_count, uint32_t rack_count);
  // While held, the vdisk events of status changes are kept back instead of
  // queued; ReleaseVdiskEvents queues them in order (queue) or drops them
  // (the changes were undone).
  void HoldVdiskEvents() { holding_events_ = true; }
  void ReleaseVdiskEvents(bool queue);
  // Puts an attached disk's service state back, with the statistics above
  // it and without an event, to undo a change that could not be saved: 0 or
  // 11.
  TopoErr RestoreDiskStatus(uint32_t disk_id, DiskStatus status);

  // ---- protection strategies ----
  // Group 0 of `root` becomes exactly the default strategy at level 1.
  static void ConfigDefaultPolicy(Root& root);
  // Adds a group from the console's keys; false with the reason in *message.
  bool AddPolicy(TopologyArgs& args, std::string* message);
  // Removes the highest level of a group and writes its settings back into
  // `args` so that AddPolicy(args) re-creates it; false with the reason.
  bool RemovePolicy(TopologyArgs& args, std::string* message);
  // 0, or 1 when there is no such root.
  TopoErr SetFramework(uint32_t root_id, std::string framework);
  // "" (and an error line) when there is no such root.
  std::string GetFramework(uint32_t root_id) const;

  // ---- dumps (caller holds the lock shared) ----
  // The root table.
  std::string DumpTopoIDNotSafe() const;
  // The strategies of every root (no "topoid") or of one root, as JSON; "not
  // exist topoid" for a root that does not exist.
  void DumpPolicy(const TopologyArgs& args, std::ostream& os) const;

  const TopologyLinks* links() const { return links_.get(); }

 private:
  // Adds to *taken those of `names` that a root, rack or host has.
  void AddTakenRootRackOrHostNames(const std::unordered_set<std::string_view>& names,
                                   std::unordered_set<std::string_view>* taken) const;
  // Copy the tables for the dumps, or write them.
  friend class TopologyCopy;
  friend class TreeText;

  template <class Kind>
  TopoErr AddChild(std::unordered_map<uint32_t, Kind>& table, const char* kind_name,
                   uint32_t parent_id, BucketType parent_type, const Kind& child);
  template <class Kind>
  TopoErr RemoveBucket(std::unordered_map<uint32_t, Kind>& table, const char* kind_name,
                       TopoErr not_found, uint32_t id);
  // The attached disk by disk id, logging "Disk with BucketID: " when absent.
  Disk* DiskForStatusChange(uint32_t disk_id);
  void EraseDiskName(const std::string& name, uint32_t disk_id);
  void QueueVdiskEvent(TopoEvent event, uint32_t disk_id);
  TopoErr ApplyDiskReport(Disk& disk, const ReportDiskInfo& report, bool with_meta);
  // The root's rows of the JSON policy dump.
  void WriteRootPolicies(const Root& root, std::ostream& os) const;

  std::unordered_map<uint32_t, Root> roots_;
  std::unordered_map<uint32_t, Region> regions_;          // always empty
  std::unordered_map<uint32_t, Datacenter> datacenters_;  // always empty
  std::unordered_map<uint32_t, Room> rooms_;              // always empty
  std::unordered_map<uint32_t, Row> rows_;                // always empty
  std::unordered_map<uint32_t, Rack> racks_;
  std::unordered_map<uint32_t, Host> hosts_;
  std::map<uint32_t, Disk> disks_;                       // attached, by bucket id
  std::map<uint32_t, Disk> unattached_disks_;            // by disk id
  std::unordered_map<uint32_t, uint32_t> disk_index_;    // disk id -> bucket id (attached)
  std::unordered_set<uint32_t> unattached_bucket_ids_;   // bucket ids of unattached disks
  std::unordered_map<std::string, uint32_t> disk_names_; // uuid -> disk id (both tables)
  VdiskRegistrants registrants_;                         // of unattached disks nodes registered
  mutable std::shared_mutex rwlock_;
  std::shared_ptr<BucketIdAllocator> allocator_;
  std::shared_ptr<const TopologyLinks> links_;
  TopologyInfo info_;
  uint64_t version_ = 0;
  bool holding_events_ = false;
  std::vector<std::pair<TopoEvent, uint32_t>> held_events_;
  DiskChangeLog disk_changes_;
  uint64_t version_sets_ = 0;
  CheckedRecords checked_records_;
};

}  // namespace dovex::orvo::store::qn
