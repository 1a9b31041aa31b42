// The holder of the leader's topology: owns the tree, its persistence and the
// id allocator, and offers the operations that combine a change of the tree
// with its persistence (vdisk registration, attaching and detaching disks,
// JSON import, the automatic tree) and the disk event collection. Everything
// else reaches the tree through GetTopo() and its lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "store/master/quarnel/env/master_env.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/topology/topology_links.h"
#include "store/master/quarnel/topology/topology_types.h"
#include "store/master/quarnel/topology/vdisk_registrants.h"

namespace store {
class RegisterDiskRequest;
}  // namespace store

namespace dovex::orvo::store {
class ClientIntf;
}  // namespace dovex::orvo::store

namespace dovex::orvo::store::qn {

class DiskEventCollector;
struct Disk;
class Topology;
class TopologySave;
struct TopologyInfo;
struct TopologyJsonDocument;

class TopologyWrapper {
 public:
  // What start-up hands the wrapper.
  struct Setup {
    std::string name = "qn_topology";
    MasterEnv env;                    // store, update thread and timer; they outlive the wrapper
    std::string cluster_wwn;          // the cluster every registering vdisk must name
    std::string json_path = "topology.json";  // where the JSON dump is written
  };

  // The process's wrapper, built on first use and never started by itself.
  static TopologyWrapper& GetInstance();

  TopologyWrapper();
  ~TopologyWrapper();
  TopologyWrapper(const TopologyWrapper&) = delete;
  TopologyWrapper& operator=(const TopologyWrapper&) = delete;

  // Builds the tree and loads it from the store, once (later calls return
  // true and change nothing). False, with the reason in *error, when the
  // stored topology or the id maxima cannot be read, decoded or rebuilt:
  // start-up must then stop rather than serve (and later overwrite) a tree
  // that is not the stored one. On the main thread, before requests.
  bool Init(const Setup& setup, std::string* error);
  bool started() const { return is_started_; }
  // The cluster every registering vdisk must name (Setup::cluster_wwn).
  const std::string& cluster_wwn() const { return cluster_wwn_; }

  // Null before Init.
  const std::shared_ptr<Topology>& GetTopo() const { return topology_; }
  const std::shared_ptr<TopologySave>& GetSaver() const { return saver_; }
  // Registration of the PG layer and the disk manager, at start-up.
  TopologyLinks& links() { return *links_; }

  // ---- vdisk registration (caller holds the topology's lock exclusively) ----
  // Who registers a vdisk: an operator at the console, whom the bounds of
  // registrations do not hold back, or the storage node at a peer address.
  struct Registrar {
    static Registrar Operator() { return Registrar(); }
    static Registrar Node(const std::string& peer) {
      return Registrar{true, VdiskRegistrants::AddressOf(peer)};
    }
    bool node = false;
    std::string address;  // the node's host, whose share the vdisk takes
  };
  // Records a vdisk that is not yet known as unattached (status OUT, media
  // type "none") and returns its disk id (every 32-bit id fits the result);
  // a zero disk id or bucket id is allocated. -1, with the reason in
  // *refusal (may be null), when the uuid is known, a given id is above
  // 4294967294 or already used, or the raised id maxima cannot be persisted
  // (they are written before any id is used); kNoFreeId when an id is to be
  // allocated and every id has been handed out. A node's registration also
  // gets kNoRoom when the topology holds vdisk_bound() vdisks already or its
  // address holds address_share() unattached ones, and kIdOutOfReach when
  // it names an id beyond named_disk_reach() or named_bucket_reach()
  // (nothing is raised or stored).
  static constexpr int64_t kNoFreeId = -2;
  static constexpr int64_t kNoRoom = -3;
  static constexpr int64_t kIdOutOfReach = -4;
  int64_t RegisterVdisk(const std::string& uuid, const std::string& addr, const std::string& qna_addr,
                        uint64_t disk_id, uint64_t bucket_id, const std::string& hostname,
                        const Registrar& registrar, std::string* refusal = nullptr);
  // Vdisks, attached or not, past which nodes' registrations are refused
  // (kMaxRegisteredVdisks), and unattached vdisks one address may hold
  // (kMaxUnattachedVdisksPerAddress); tests set small ones.
  size_t vdisk_bound() const { return vdisk_bound_; }
  void set_vdisk_bound(size_t bound) { vdisk_bound_ = bound; }
  size_t address_share() const { return address_share_; }
  void set_address_share(size_t share) { address_share_ = share; }
  // The highest bucket id and disk id that a node may name now: the highest
  // handed out and what is left of kNamedIdMargin in this leadership.
  uint64_t named_bucket_reach() const;
  uint64_t named_disk_reach() const;
  // Registrations in bulk (a slice of a registration batch), with the lock
  // held exclusively from ReserveIds to EndIdReservation: ReserveIds writes
  // the id maxima raised for up to `registrations` registrations and the
  // highest ids they name (those within reach), so that RegisterVdisk
  // writes nothing while it stays within them (one store write for the
  // slice, not one per vdisk). False when that write failed; RegisterVdisk
  // then writes as usual. EndIdReservation writes the maxima actually handed
  // out, the record that the registrations one by one would have left;
  // should the master stop in between, a successor merely skips the ids
  // reserved and not used.
  bool ReserveIds(size_t registrations, uint64_t highest_named_bucket,
                  uint64_t highest_named_disk);
  void EndIdReservation();
  // True when the disk id belongs to an attached disk.
  bool FindVdisk(uint32_t disk_id) const;
  // The disk id of the attached or unattached disk with this uuid; 0 when none.
  uint32_t FindVdisk(const std::string& uuid) const;
  std::string GetVdiskUUID(uint32_t disk_id) const;
  // True when `record`, which names the registered vdisk `disk` (attached
  // or not), comes from another node: its addresses differ from those the
  // disk was registered with (a disk stored without an address compares
  // only the other; a record without an agent address names its disk
  // address as the agent's, AgentAddressOf). Such a record takes neither the
  // disk nor its host name.
  static bool FromAnotherNode(const Disk& disk, const ::store::RegisterDiskRequest& record);
  // The refusal of such a record: "Vdisk <uuid> (disk ID <id>) belongs to the
  // node at <addr>, agent <agent>, not to one at <addr>, agent <agent>".
  static std::string AnotherNodeRefusal(const Disk& disk,
                                        const ::store::RegisterDiskRequest& record);
  // Maps a heartbeat's registration record, sent from `peer`, onto a disk
  // of the topology, registering an unknown vdisk: 0, or -1 for another
  // cluster, a record whose texts are refused (RegistrationTextFault), an
  // attached disk's record from another node (FromAnotherNode), a disk id held
  // by another uuid, an already registered (unattached) uuid or a refused
  // registration. With `registrations_left` (its batch's allowance), a
  // registration takes one from it, and none is made once it is 0:
  // kRegistrationDeferred then.
  static constexpr int kRegistrationDeferred = -2;
  int CSMap2VdiskNotSafe(const ::store::RegisterDiskRequest* request, const std::string& peer,
                         size_t* registrations_left = nullptr);
  // The attached disks whose last record passed and is kept (CheckedRecords).
  size_t checked_records() const;

  // ---- changes that persist (caller holds the lock exclusively) ----
  // Moves an unattached disk under the parent and saves; on a failed save
  // the disk is unattached again. 11 when no unattached disk has the id, 4
  // (nothing changed) when its uuid is a root's, rack's or host's name.
  TopoErr AttachVdiskNotSafe(uint32_t disk_id, uint32_t parent_id, BucketType parent_type);
  // Takes an OUT or MAINTAIN disk out of the tree, unattached again, and
  // saves; on a failed save the disk is back in the tree. 11, 21 (IN).
  TopoErr DetachVdiskNotSafe(uint32_t disk_id);

  // ---- changes that take the lock themselves ----
  // Imports the topology file `path` and saves the tree: true on success;
  // false with the reason in *why, the tree as it was. Reads the file on the
  // calling thread.
  bool AddTopoFromJson(const std::string& path, std::string* why);
  // The same, with the file read on a thread of its own and the tree changed
  // on the update thread, where `done` then runs with the result (on the
  // reading thread when the update thread does not take the work). One
  // import runs at a time: a second one meanwhile is refused at once.
  using ImportDone = std::function<void(bool added, const std::string& why)>;
  void AddTopoFromJson(const std::string& path, ImportDone done);
  // Builds roots, racks and hosts over the unattached disks, brings every
  // disk IN and saves: 0, or 16 when the reserved ids or the tree cannot be
  // written, or when the build would add more than kMaxBucketsPerChange
  // buckets or ids past the highest (the reason then in *why). A tree that
  // cannot be saved is taken back whole; the disks' up events are queued
  // only once it is saved.
  TopoErr AutoBuildTopoSafe(uint32_t root_count, uint32_t rack_count,
                            std::string* why = nullptr);
  const TopologyInfo& GetTopologyInfoSafe();
  bool CheckNameExistsSafe(const std::string& name) const;

  // ---- disk events (see DiskEventCollector) ----
  // Caller holds the lock exclusively; nothing before Init.
  void NotifyDiskEvent(uint32_t disk_id, TopoEvent event);
  DiskEventCollector* collector() const { return collector_.get(); }

 private:
  bool is_started_ = false;
  std::shared_ptr<TopologyLinks> links_;
  std::shared_ptr<Topology> topology_;
  std::shared_ptr<TopologySave> saver_;
  // Adds a document read before, under the lock, and saves the tree.
  bool AddTopoFromJson(TopologyJsonDocument doc, const std::string& path, std::string* why);

  std::unique_ptr<DiskEventCollector> collector_;
  ClientIntf* store_ = nullptr;  // not owned
  std::string cluster_wwn_;
  // The id maxima ReserveIds wrote; 0: no reservation.
  uint32_t reserved_bucket_ = 0;
  uint32_t reserved_disk_ = 0;
  size_t vdisk_bound_ = kMaxRegisteredVdisks;
  size_t address_share_ = kMaxUnattachedVdisksPerAddress;
  // What is left of kNamedIdMargin for the ids nodes name above the highest
  // ones handed out, in this leadership.
  uint32_t named_bucket_lead_ = kNamedIdMargin;
  uint32_t named_disk_lead_ = kNamedIdMargin;
  // The lines a heartbeat's registration record can cause, one window each:
  // every entry of every batch reaches CSMap2VdiskNotSafe. A node of another
  // cluster beats on for good, so its line is rarer still.
  common::RatelimitState wrong_wwn_lines_{5, 1};
  PeerLineLimit id_taken_lines_;
  PeerLineLimit refused_lines_;
  PeerLineLimit registered_lines_;
  // Set while a topology file is being imported; shared with the reading
  // thread.
  std::shared_ptr<std::atomic<bool>> import_reading_;
};

}  // namespace dovex::orvo::store::qn
