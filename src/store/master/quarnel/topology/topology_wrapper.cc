/*
 * Owns the master's topology tree and carries out changes to it: registering, attaching and
 * detaching vdisks, importing a JSON tree and building one automatically. Init loads the tree from
 * the store and must succeed before the other operations touch it. A change is made in memory
 * first and then saved; a save that left the store as it was has the change taken back, while an
 * unanswered one leaves it standing. Ids work the other way round: their maxima are stored before
 * an id is used, either per registration or for a batch between ReserveIds and EndIdReservation.
 * Methods ending in Safe take the tree's lock themselves, whereas those ending in NotSafe leave it
 * to the caller.
 */
#include "store/master/quarnel/topology/topology_wrapper.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "common/peer_text.h"
#include "orvo_log.h"
#include "store/master/quarnel/topology/autobuild_undo.h"
#include "quarnel.pb.h"
#include "store/master/quarnel/topology/bucket_id_allocator.h"
#include "store/master/quarnel/topology/disk_event_collector.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_json_file.h"
#include "store/master/quarnel/topology/topology_save.h"
#include "store/master/quarnel/topology/topology_staging.h"
#include "store/master/quarnel/topology/tree_change.h"
#include "store/master/quarnel/topology/vdisk_texts.h"

namespace dovex::orvo::store::qn {

// The function-local static is constructed once, on first use, even when several threads arrive
// together.
TopologyWrapper& TopologyWrapper::GetInstance() {
  static TopologyWrapper instance;
  return instance;
}

// The import flag lives behind a shared_ptr so that a detached reading thread can clear it without
// going through the wrapper.
TopologyWrapper::TopologyWrapper()
    : links_(std::make_shared<TopologyLinks>()),
      import_reading_(std::make_shared<std::atomic<bool>>(false)) {}

TopologyWrapper::~TopologyWrapper() = default;

bool TopologyWrapper::Init(const Setup& setup, std::string* error) {
  // A second call after a success changes nothing, whatever setup it brings.
  if (is_started_) return true;
  store_ = setup.env.store;
  cluster_wwn_ = setup.cluster_wwn;
  links_->SetExecutors(setup.env.update, setup.env.timer);
  // Tree and saver stay in locals until the load has succeeded, so a failed Init leaves the
  // members unset and can be called again.
  auto topology = std::make_shared<Topology>(std::make_shared<BucketIdAllocator>(), setup.name,
                                             links_);
  auto saver = std::make_shared<TopologySave>(setup.json_path, topology, store_, links_);
  TopoErr loaded;
  {
    std::unique_lock<std::shared_mutex> lock(topology->rwlock());
    loaded = saver->LoadTopologyEtcd();
  }
  if (loaded != kTopoOk) {
    *error = !saver->load_fault().empty()
                 ? saver->load_fault()
                 : "cannot load the topology from the store: " + TopoErr2Str(loaded);
    return false;
  }
  topology_ = std::move(topology);
  saver_ = std::move(saver);
  // The collector gets a bare pointer, taken from the member because the move above emptied the
  // local.
  collector_ = std::make_unique<DiskEventCollector>(topology_.get(), links_.get());
  is_started_ = true;
  return true;
}

namespace {

// The refusal of a named id beyond a node's reach.
std::string OutOfReach(const char* kind, uint64_t id, uint32_t highest, uint64_t reach) {
  return std::string(kind) + " id " + std::to_string(id) + " lies too far above " +
         std::to_string(highest) + ", the highest " + kind +
         " id handed out: a storage node may name ids up to " + std::to_string(reach);
}

// How far a named id (within reach) lifts the highest one handed out.
uint32_t Rise(uint32_t named, uint32_t highest) { return named > highest ? named - highest : 0; }

}  // namespace

// The sum is made in 64 bits: a highest id near 4294967295 plus the lead would wrap in 32 bits and
// put the reach below ids already handed out.
uint64_t TopologyWrapper::named_bucket_reach() const {
  return uint64_t{topology_->allocator().GetMaxBucketId()} + named_bucket_lead_;
}

uint64_t TopologyWrapper::named_disk_reach() const {
  return uint64_t{topology_->allocator().GetMaxDiskId()} + named_disk_lead_;
}

// Runs through a chain of refusals, where the first that applies fills `why`; an empty `why`
// afterwards means the registration goes ahead. The result is 64 bits wide so that it can carry
// any 32-bit disk id as well as the negative refusal codes. The limits on room, address share and
// reach bind storage nodes only, not an operator's registration.
int64_t TopologyWrapper::RegisterVdisk(const std::string& uuid, const std::string& addr,
                                       const std::string& qna_addr, uint64_t disk_id,
                                       uint64_t bucket_id, const std::string& hostname,
                                       const Registrar& registrar, std::string* refusal) {
  std::string why;
  int64_t refused = -1;
  BucketIdAllocator& allocator = topology_->allocator();
  if (topology_->FindDisk(uuid) != 0) {
    why = "uuid " + uuid + " is already registered";
  } else if (registrar.node && topology_->CountDisks() >= vdisk_bound_) {
    refused = kNoRoom;
    why = "the topology holds " + std::to_string(topology_->CountDisks()) +
          " vdisks, the most that registrations fill it to";
  } else if (registrar.node &&
             topology_->registrants().HeldBy(registrar.address) >= address_share_) {
    refused = kNoRoom;
    why = std::to_string(topology_->registrants().HeldBy(registrar.address)) +
          " vdisks registered from " + registrar.address +
          " wait to be attached, the most one address may hold";
  } else if (disk_id > UINT32_MAX || bucket_id > UINT32_MAX) {
    // This has to be settled before the casts to 32 bits further down: 4294967301 would otherwise
    // become id 5.
    why = "disk id " + std::to_string(disk_id) + " or bucket id " + std::to_string(bucket_id) +
          " is above 4294967295";
  } else if (disk_id == kTopoNotFoundId || bucket_id == kTopoNotFoundId) {
    why = "disk id " + std::to_string(disk_id) + " or bucket id " + std::to_string(bucket_id) +
          " is 4294967295, which names no disk and no bucket";
  } else if (bucket_id != 0 && topology_->IsBucketIdUsed(static_cast<uint32_t>(bucket_id))) {
    // An id of 0 asks for the next free one, so it is never looked up as a clash.
    why = "bucket id " + std::to_string(bucket_id) + " is already used";
  } else if (disk_id != 0 && topology_->IsDiskIdUsed(static_cast<uint32_t>(disk_id))) {
    why = "disk id " + std::to_string(disk_id) + " is already used";
  } else if (registrar.node && disk_id > named_disk_reach()) {
    refused = kIdOutOfReach;
    why = OutOfReach("disk", disk_id, allocator.GetMaxDiskId(), named_disk_reach());
  } else if (registrar.node && bucket_id > named_bucket_reach()) {
    refused = kIdOutOfReach;
    why = OutOfReach("bucket", bucket_id, allocator.GetMaxBucketId(), named_bucket_reach());
  } else if ((bucket_id == 0 && !allocator.HasFreeBucketId()) ||
             (disk_id == 0 && !allocator.HasFreeDiskId())) {
    // Ids are never reused and never wrap: the registration cannot be given
    // an id at all.
    refused = kNoFreeId;
    why = "every " +
          std::string(bucket_id == 0 && !allocator.HasFreeBucketId() ? "bucket" : "disk") +
          " id up to 4294967294 has been handed out";
  } else {
    // The maxima after this registration, persisted before any id is used.
    const uint32_t max_bucket =
        bucket_id != 0 ? std::max(allocator.GetMaxBucketId(), static_cast<uint32_t>(bucket_id))
                       : allocator.GetMaxBucketId() + 1;
    // With 40 as the highest disk id, naming 30 keeps 40, naming 55 gives 55 and naming none gives
    // 41. The + 1 cannot wrap, because the branch before has refused the case without a free id.
    const uint32_t max_disk =
        disk_id != 0 ? std::max(allocator.GetMaxDiskId(), static_cast<uint32_t>(disk_id))
                     : allocator.GetMaxDiskId() + 1;
    // Within a reservation the store already holds maxima at least this high, so a batch of
    // registrations costs one write instead of one each.
    const bool reserved = max_bucket <= reserved_bucket_ && max_disk <= reserved_disk_;
    if (!reserved && saver_->SaveMaxID(max_bucket, max_disk) != kTopoOk) {
      why = "the id maxima cannot be written to the store";
    }
  }
  if (!why.empty()) {
    if (refusal != nullptr) *refusal = why;
    return refused;
  }
  // Both values fit: larger ones were refused above.
  uint32_t bucket = static_cast<uint32_t>(bucket_id);
  uint32_t disk = static_cast<uint32_t>(disk_id);
  // A named id's rise above the highest one comes out of the margin.
  if (bucket != 0) {
    // With 100 as the highest id and a lead of 50, naming 130 leaves a lead of 20, so the reach
    // stays at 150 however often nodes name ids. The rise must be taken before the maximum is
    // raised, or it would be 0. The min keeps the unsigned lead from wrapping when an operator,
    // who has no reach limit, names an id far above.
    named_bucket_lead_ -= std::min(named_bucket_lead_, Rise(bucket, allocator.GetMaxBucketId()));
    allocator.SetMaxBucketId(bucket);
  } else {
    // An id handed out by the allocator costs nothing from the lead; the reach moves up along with
    // the maximum.
    bucket = topology_->AllocateBucketId();
  }
  if (disk != 0) {
    named_disk_lead_ -= std::min(named_disk_lead_, Rise(disk, allocator.GetMaxDiskId()));
    allocator.SetMaxDiskId(disk);
  } else {
    disk = topology_->AllocateDiskId();
  }
  // The ids taken above are not given back if this fails; they are simply skipped.
  if (!topology_->CreateDisk(uuid, bucket, disk, addr, qna_addr, hostname, "none")) {
    if (refusal != nullptr) *refusal = "bucket id or disk id already in use";
    return -1;
  }
  // Counted only once the disk exists. This is the count that the address share is tested against
  // on the next registration.
  if (registrar.node) topology_->registrants().Add(disk, registrar.address);
  return disk;
}

// Stores maxima high enough for a whole batch in one write, after which RegisterVdisk skips its
// own write while it stays within them. On a failed write the old reservation is left as it is.
bool TopologyWrapper::ReserveIds(size_t registrations, uint64_t highest_named_bucket,
                                 uint64_t highest_named_disk) {
  const BucketIdAllocator& allocator = topology_->allocator();
  // Each registration raises a maximum to the id it names, or by one. Ids
  // beyond a node's reach are refused, never reserved.
  auto reach = [registrations](uint64_t held, uint64_t named, uint64_t named_reach) {
    // For 5 registrations with 100 as the highest id and 130 as the highest named one, 135 is
    // reserved: one may lift the maximum to 130 and the others add one each. The 64-bit sum is
    // capped at the last valid id before it is narrowed.
    const uint64_t top = std::max(held, named <= named_reach ? named : 0);
    return static_cast<uint32_t>(
        std::min<uint64_t>(top + registrations, BucketIdAllocator::kMaxId));
  };
  const uint32_t bucket =
      reach(allocator.GetMaxBucketId(), highest_named_bucket, named_bucket_reach());
  const uint32_t disk = reach(allocator.GetMaxDiskId(), highest_named_disk, named_disk_reach());
  if (saver_->SaveMaxID(bucket, disk) != kTopoOk) return false;
  reserved_bucket_ = bucket;
  reserved_disk_ = disk;
  return true;
}

// Closes the batch by storing the maxima really reached, which gives the unused part of the
// reservation back.
void TopologyWrapper::EndIdReservation() {
  // With nothing reserved there is nothing to correct, and the store is spared a write.
  if (reserved_bucket_ == 0 && reserved_disk_ == 0) return;
  // Cleared before the write, so that even if it fails later registrations store their own maxima
  // again.
  reserved_bucket_ = 0;
  reserved_disk_ = 0;
  const BucketIdAllocator& allocator = topology_->allocator();
  if (saver_->SaveMaxID(allocator.GetMaxBucketId(), allocator.GetMaxDiskId()) != kTopoOk) {
    // The reserved maxima stay stored: ids are skipped, never handed out twice.
    QN_LOG(warning) << "the id maxima handed out cannot be written; the reserved ones stay";
  }
}

bool TopologyWrapper::FindVdisk(uint32_t disk_id) const {
  // Disks are looked up by bucket id or by uuid, so the disk id is translated first.
  return topology_->FindDisk(topology_->GetBucketIdByDiskId(disk_id));
}

// 0 means that no vdisk has this uuid; registration relies on it.
uint32_t TopologyWrapper::FindVdisk(const std::string& uuid) const {
  return topology_->FindDisk(uuid);
}

std::string TopologyWrapper::GetVdiskUUID(uint32_t disk_id) const {
  return topology_->GetDiskUUID(disk_id);
}

bool TopologyWrapper::FromAnotherNode(const Disk& disk,
                                      const ::store::RegisterDiskRequest& record) {
  // An address the disk does not have on record matches anything. With an empty addr and an equal
  // agent address the record counts as the same node's; one recorded address that differs is
  // enough to make it another's.
  return (!disk.addr.empty() && disk.addr != record.disk_addr()) ||
         (!disk.qna_addr.empty() && disk.qna_addr != AgentAddressOf(record));
}

std::string TopologyWrapper::AnotherNodeRefusal(const Disk& disk,
                                                const ::store::RegisterDiskRequest& record) {
  std::ostringstream why;
  why << "Vdisk " << common::PeerText{disk.name} << " (disk ID " << disk.disk_id
      << ") belongs to the node at " << common::PeerText{disk.addr} << ", agent "
      << common::PeerText{disk.qna_addr} << ", not to one at "
      << common::PeerText{record.disk_addr()} << ", agent "
      << common::PeerText{AgentAddressOf(record)};
  return why.str();
}

// Handles the registration record a heartbeat carries. A known, attached disk has its attributes
// refreshed and gives 0; an unknown one is registered through RegisterVdisk. A refusal is logged
// and gives -1, and kRegistrationDeferred means the caller's budget for new registrations is used
// up. The checks run from the frequent cases to the rare one, so that the usual heartbeat ends
// early.
int TopologyWrapper::CSMap2VdiskNotSafe(const ::store::RegisterDiskRequest* request,
                                        const std::string& peer, size_t* registrations_left) {
  if (request->qn_wwn() != cluster_wwn_) {
    // Every heartbeat of a node of another cluster (or of one not yet
    // registered) comes here.
    QN_LIMITED_LOG(wrong_wwn_lines_, info) << "Wrong Quarnel WWN! ";
    return -1;
  }
  // An attached disk's record, unchanged since it passed, is not checked
  // again: every heartbeat carries it.
  CheckedRecords& checked_records = topology_->checked_records();
  const bool checked = checked_records.Holds(*request);
  if (const std::string fault = checked ? std::string() : RegistrationTextFault(*request);
      !fault.empty()) {
    QN_LIMITED_LOG(refused_lines_, info)
        << "registration record of disk id " << request->disk_id() << " refused: " << fault
        << ", from " << peer;
    return -1;
  }
  const std::string& uuid = request->disk_uuid();
  // Every heartbeat of an attached disk takes this way: one look-up.
  Disk* attached =
      request->disk_id() <= UINT32_MAX
          ? topology_->GetBucketByDiskIdNotSafe(static_cast<uint32_t>(request->disk_id()))
          : nullptr;
  if (attached != nullptr) {
    if (attached->name == uuid) {
      // Tested even for a record already checked, since the disk's recorded addresses are compared
      // and not just the record's text.
      if (FromAnotherNode(*attached, *request)) {
        // The refusal is written out only when the line is.
        QN_LIMITED_LOG(refused_lines_, info) << "registration record refused: "
                                             << AnotherNodeRefusal(*attached, *request)
                                             << ", from " << peer;
        return -1;
      }
      QN_LOG(trace) << "Vdisk " << common::PeerText{uuid} << " already registered.";
      Topology::SetDiskAttr(*attached, request->host_name(), request->disk_type());
      // Remembered only after the uuid and the node have matched too, so a refused record is
      // checked in full each time it comes.
      if (!checked) checked_records.Remember(*request);
      return 0;
    }
    QN_LIMITED_LOG(id_taken_lines_, info)
        << "Disk ID " << request->disk_id()
        << "has been assigned to another vdisk, please check Disk ID";
    return -1;
  }
  // The uuid is registered, yet the id in the record did not lead to it. Stopping here keeps such
  // a record from using up the budget below.
  if (const uint32_t known = topology_->FindDisk(uuid); known != 0) {
    QN_LOG(debug) << "Disk with UUID " << common::PeerText{uuid} << " has been allcated disk ID: "
                  << static_cast<int32_t>(known);
    return -1;
  }
  if (registrations_left != nullptr) {
    // A null pointer means no limit. The budget is charged before the attempt, so a registration
    // that is then refused counts as well.
    if (*registrations_left == 0) return kRegistrationDeferred;
    --*registrations_left;
  }
  std::string refusal;
  // Passing the peer as a node is what makes the room, share and reach limits apply.
  const int64_t disk_id = RegisterVdisk(uuid, request->disk_addr(), AgentAddressOf(*request),
                                        request->disk_id(), request->bucket_id(),
                                        request->host_name(), Registrar::Node(peer),
                                        &refusal);
  if (disk_id < 0) {
    QN_LIMITED_LOG(refused_lines_, info)
        << "Vdisk with UUID: " << common::PeerText{uuid} << " not registered: " << refusal;
    return -1;
  }
  QN_LIMITED_LOG(registered_lines_, info)
      << "Vdisk " << common::PeerText{uuid} << " registered successfully, disk ID: " << disk_id;
  // RegisterVdisk created the disk with the type "none"; the type from the record is filled in
  // here.
  topology_->SetDiskAttrNotSafe(static_cast<uint32_t>(disk_id), request->host_name(),
                                request->disk_type());
  return 0;
}

// Moves a registered vdisk from the waiting ones into the tree under the given parent and saves
// the tree.
TopoErr TopologyWrapper::AttachVdiskNotSafe(uint32_t disk_id, uint32_t parent_id,
                                            BucketType parent_type) {
  // A copy, because the undo step below needs the disk's fields after its waiting entry has gone.
  // An id of 0 marks a disk that is not waiting.
  const Disk copy = topology_->GetUnusedVdisk(disk_id);
  if (copy.id == 0) {
    QN_LOG(info) << "Disk " << disk_id << " not exists.";
    return kTopoDiskNotFound;
  }
  // A registration takes any uuid; the tree holds each name once.
  if (topology_->IsRootRackOrHostName(copy.name)) {
    QN_LOG(info) << "Disk " << disk_id << " not attached: its uuid "
                 << common::PeerText{copy.name} << " is another bucket's name.";
    return kTopoBucketExists;
  }
  QN_LOG(info) << "attch: " << copy;
  // Opened before the tree is touched, here and in DetachVdiskNotSafe.
  TreeChange change(*topology_);
  const TopoErr r = topology_->AttachUnattachedDisk(disk_id, parent_id, parent_type);
  if (r != kTopoOk) {
    QN_LOG(info) << "Disk(" << disk_id << ") add to parent(" << parent_id << ") failed.";
    return r;
  }
  return change.Save(*saver_, [this, &copy] {
    QN_LOG(info) << "Fail to Save topology to etcd, begin to rollback.";
    // The order matters: the disk must be out of the tree before it is created again as a waiting
    // one with the same ids and name.
    topology_->RemoveDisk(copy.id);
    topology_->CreateDisk(copy.name, copy.id, copy.disk_id, copy.addr, copy.qna_addr,
                          copy.hostname, copy.disk_type);
  });
}

// Takes a disk out of the tree and puts it back among the waiting vdisks under its old ids, so it
// can be attached again later.
TopoErr TopologyWrapper::DetachVdiskNotSafe(uint32_t disk_id) {
  const Disk* disk = topology_->GetBucketByDiskIdNotSafe(disk_id);
  if (disk == nullptr) {
    QN_LOG(error) << "Disk " << disk_id << " not exists.";
    return kTopoDiskNotFound;
  }
  // A disk in service is refused; it has to be OUT or MAINTAINING first.
  if (disk->status == kDiskIn) return kTopoDiskAlreadyIn;
  // RemoveDisk ends the life of the tree's entry, so both the undo step and the new waiting entry
  // work from this copy.
  const Disk copy = *disk;
  TreeChange change(*topology_);
  TopoErr r = topology_->RemoveDisk(copy.id);
  if (r != kTopoOk) return r;
  r = change.Save(*saver_, [this, &copy] {
    topology_->AddDisk(copy.parent_id, copy.parent_type, copy);
  });
  // An unanswered write does not return here: the removal stands in memory, so the disk must still
  // become a waiting one, and the caller gets kTopoWriteUnknown.
  if (SaveLeftStoreAsItWas(r)) return r;
  topology_->CreateDisk(copy.name, copy.id, copy.disk_id, copy.addr, copy.qna_addr, copy.hostname,
                        copy.disk_type);
  return r;
}

// Reads the file on the calling thread, without the tree's lock; the overload taking a document
// locks only for adding and saving.
bool TopologyWrapper::AddTopoFromJson(const std::string& path, std::string* why) {
  if (!is_started_) {
    *why = "the topology is not loaded yet";
    return false;
  }
  QN_LOG(debug) << "Json path: " << common::PeerText{path} << ".";
  TopologyJsonDocument doc;
  if (ReadTopologyJsonFile(path, &doc, why) != kTopoOk) return false;
  return AddTopoFromJson(std::move(doc), path, why);
}

// Imports without blocking the caller. `done` runs at once on the calling thread when the import
// cannot start, otherwise on the update thread, or on the reading thread if the update thread does
// not take the task.
void TopologyWrapper::AddTopoFromJson(const std::string& path, ImportDone done) {
  if (!is_started_) return done(false, "the topology is not loaded yet");
  QN_LOG(debug) << "Json path: " << common::PeerText{path} << ".";
  // One import at a time, from reading to adding, so that the memory of
  // imports stays bounded.
  if (import_reading_->exchange(true)) {
    // The flag stays set, as it belongs to the import under way; the slot that clears it is
    // created only after this point.
    return done(false, "another topology file is being imported");
  }
  // The slot is free again when the last holder lets go: the reading thread,
  // then the update thread's task, whether that ran or was dropped.
  std::shared_ptr<void> slot(nullptr,
                             [reading = import_reading_](void*) { reading->store(false); });
  // Shared because the reading thread, the posted task and the catch below may each be the one to
  // answer.
  auto answer = std::make_shared<ImportDone>(std::move(done));
  auto links = links_;
  // Reading runs on a thread of its own: a slow or stuck file never holds the
  // update thread, which only adds what was read.
  auto read = [this, path, answer, slot, links] {
    // The document outlives the reading thread this way and is moved out of only by the posted
    // task.
    auto doc = std::make_shared<TopologyJsonDocument>();
    std::string why;
    const bool ok = ReadTopologyJsonFile(path, doc.get(), &why) == kTopoOk;
    // The reading thread itself does not touch the wrapper: it posts through its own copy of
    // links, and `this` is used only once the task runs. A read error travels the same way.
    const bool posted = links->Post([this, path, answer, doc, ok, why, slot]() mutable {
      if (!ok) return (*answer)(false, why);
      const bool added = AddTopoFromJson(std::move(*doc), path, &why);
      (*answer)(added, why);
    });
    if (!posted) (*answer)(false, "the update thread did not take the import");
  };
  try {
    // Detached, so nothing waits for it. If the thread cannot be started, `answer` is still held
    // by this function and the caller hears of it.
    std::thread(std::move(read)).detach();
  } catch (const std::system_error& e) {
    (*answer)(false, std::string("cannot start reading the file: ") + e.what());
  }
}

// Adds, saves and, if need be, takes back under one exclusive lock, so no reader that takes the
// lock sees a tree that is later undone.
bool TopologyWrapper::AddTopoFromJson(TopologyJsonDocument doc, const std::string& path,
                                      std::string* why) {
  std::unique_lock<std::shared_mutex> lock(topology_->rwlock());
  if (saver_->LoadTopologyJson(std::move(doc), path, why) != kTopoOk) return false;
  const TopoErr saved = saver_->SaveTopologyEtcd();
  // Unanswered, the import stays and the answer says so.
  if (SaveLeftStoreAsItWas(saved)) UnbuildTopology(*topology_, saver_->staging());
  // Released only now, because the staged buckets are the list UnbuildTopology works from.
  saver_->ReleaseStaging();
  if (saved == kTopoOk) return true;
  *why = TopoErr2Str(saved);
  return false;
}

// Builds roots, racks and hosts for the waiting disks, brings the disks IN and saves the result.
// The size and the ids are checked before anything is changed, so a refusal leaves nothing to
// undo.
TopoErr TopologyWrapper::AutoBuildTopoSafe(uint32_t root_count, uint32_t rack_count,
                                           std::string* why) {
  std::string refusal;
  std::unique_lock<std::shared_mutex> lock(topology_->rwlock());
  // Every host the build can make: one per host name and one per agent
  // address of the waiting disks.
  std::set<std::string> host_names;
  for (uint32_t disk_id : topology_->UnattachedDiskIds()) {
    const std::string name = topology_->GetUnusedVdisk(disk_id).hostname;
    if (!name.empty()) host_names.insert(name);
  }
  // An upper bound, as one host may be counted under both its name and its address: 2 distinct
  // names and 3 addresses count as 5.
  const uint64_t hosts = host_names.size() + topology_->GetUnusedHostn();
  // Added in 64 bits, so two huge counts from a command cannot wrap round to a small sum that
  // passes the limit.
  const uint64_t buckets = uint64_t{root_count} + rack_count + hosts;
  BucketIdAllocator& allocator = topology_->allocator();
  // The highest id in use if each of these buckets takes a new one.
  const uint64_t reserved = uint64_t{allocator.GetMaxBucketId()} + buckets;
  if (buckets > kMaxBucketsPerChange) {
    refusal = "autobuild adds at most " + std::to_string(kMaxBucketsPerChange) +
              " buckets at once; this one would add " + std::to_string(buckets) + " (" +
              std::to_string(root_count) + " roots, " + std::to_string(rack_count) +
              " racks, " + std::to_string(hosts) + " hosts)";
  } else if (reserved > BucketIdAllocator::kMaxId) {
    refusal = "no free id: every id up to 4294967294 has been handed out";
  }
  if (!refusal.empty()) {
    QN_LOG(warning) << "autobuild refused: " << refusal;
    if (why != nullptr) *why = refusal;
    // Refusals share this code with a failed write; the actual reason is in *why.
    return kTopoWriteEtcdFailed;
  }
  // The up events of the disks brought IN leave only with a saved tree.
  const AutoBuildUndo undo(*topology_);
  // Events must be held before InAllDisks, which brings the disks IN, and the undo record must be
  // taken before the build changes the tree.
  topology_->HoldVdiskEvents();
  topology_->AutoBuildTopology(root_count, rack_count);
  topology_->InAllDisks();
  // The tree and the ids it used, in one transaction.
  const TopoErr saved = saver_->SaveTopologyEtcd();
  if (SaveLeftStoreAsItWas(saved)) {
    QN_LOG(error) << "the automatic tree cannot be saved (" << TopoErr2Str(saved)
                  << "), the tree is taken back as it was.";
    // The tree is restored first; the held events are then released with false, as the disks they
    // speak of are no longer IN.
    undo.Apply(*topology_);
    topology_->ReleaseVdiskEvents(false);
    return saved;
  }
  // Reached after an unanswered write too: the tree stays in memory then, so its events go out as
  // well.
  topology_->ReleaseVdiskEvents(true);
  return saved;
}

const TopologyInfo& TopologyWrapper::GetTopologyInfoSafe() {
  std::shared_lock<std::shared_mutex> lock(topology_->rwlock());
  return topology_->GetTopologyInfoNotSafe();
}

size_t TopologyWrapper::checked_records() const {
  return topology_->checked_records().size();
}

bool TopologyWrapper::CheckNameExistsSafe(const std::string& name) const {
  // A shared lock is enough for a look-up and lets other readers go on.
  std::shared_lock<std::shared_mutex> lock(topology_->rwlock());
  return topology_->IfBucketNameExist(name);
}

void TopologyWrapper::NotifyDiskEvent(uint32_t disk_id, TopoEvent event) {
  // The collector exists only once Init has succeeded; events before that are dropped.
  if (collector_ != nullptr) collector_->NotifyDiskEvent(disk_id, event);
}

}  // namespace dovex::orvo::store::qn
