// The disk view's store record: the load at start-up and the write protocol.
#include <algorithm>
#include <functional>
#include <string>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "orvo_log.h"
#include "store/master/common/db_client.h"
#include "store/master/common/guarded_record.h"
#include "store/master/common/stored_record.h"
#include "store/master/quarnel/disk/disk_links.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/disk/disk_state_machine.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_save.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {

namespace {

// What an operator does about a disk view the master cannot trust.
std::string ViewRemedy() {
  return std::string(kPutBackACopy) +
         ", or remove it: every disk then waits for its node to boot it again";
}

}  // namespace

int DiskManager::Init(std::string* failure) {
  if (init_done_) {
    QN_LOG(info) << " DiskManager already started, the stored disk view is not loaded again";
    return 0;
  }
  if (topology_ != nullptr) topology_->links().SetDiskLiveness(this);
  std::string value;
  std::string error;
  DBAnswer answer;
  const auto fail = [failure](const std::string& why) {
    if (failure != nullptr) *failure = why;
    return -1;
  };
  if (!env_.store->LoadDataByKeyFromDB(kDiskViewKey, &value, &error, &answer)) {
    QN_LOG(error) << " Load DiskView from etcd failed: " << error;
    return fail(std::string("the store failed the read of ") + kDiskViewKey + ": " + error);
  }
  view_record_->Loaded(answer.mod_revision);
  auto view = std::make_unique<DiskView>();
  const bool stored = answer.mod_revision != 0;
  if (!stored) {
    QN_LOG(info) << " DiskView Path=" << kDiskViewKey << " not exist first start";
  } else {
    QN_LOG(info) << " DiskView Path=" << kDiskViewKey << " load success ,value.size="
                 << value.size();
    std::string wrong = value.empty() ? kEmptyNeverWritten : "";
    if (wrong.empty()) DecodeDiskView(view.get(), value, &wrong);
    if (!wrong.empty()) return fail(RecordFaultLine(kDiskViewKey, wrong, ViewRemedy()));
  }
  TakePlacedDisks(*view, stored);
  auto shared = std::make_shared<std::unique_ptr<DiskView>>(std::move(view));
  init_done_ = true;
  const bool queued = env_.update->Submit([this, shared] { StartWithView(std::move(*shared)); });
  if (!queued) {
    init_done_ = false;
    QN_LOG(error) << " the update thread refused the load of the disk view";
    return fail("the update thread refused the load of the disk view");
  }
  return 0;
}

void DiskManager::TakePlacedDisks(const DiskView& view, bool view_stored) {
  if (pgs_ == nullptr) return;
  const std::vector<uint32_t> placed = pgs_->VdisksWithShards();
  if (placed.empty()) return;
  // The master's own commands and remedies leave a tree or a view without
  // the disks the maps place shards on (every disk removed, the record
  // removed): each is taken as it is.
  if (TopologyLoaded()) {
    std::unique_lock<std::shared_mutex> lock(topology_->GetTopo()->rwlock());
    topology_->GetSaver()->TakePlacedDisks(placed);
  }
  if (view_stored && std::none_of(placed.begin(), placed.end(), [&view](uint32_t disk) {
        return view.disks.count(disk) != 0;
      })) {
    QN_LOG(warning) << kDiskViewKey << " holds none of the " << placed.size()
                    << " disks the pools' maps place shards on: they wait for their nodes to "
                       "boot them again";
  }
}

void DiskManager::StartWithView(std::unique_ptr<DiskView> view) {
  LoadFromDiskView(*view);
  view.reset();
  if (maps_ != nullptr) maps_->ServeDiskSessions();
  if (pgs_ != nullptr) {
    DiskPGLayer* pgs = pgs_;
    SubmitInternal([pgs] { pgs->DoActionAfterInit(); });
  }
  QN_LOG(info) << " disk_manager first start HBTimer";
  StartHBTimer();
}

void DiskManager::LoadFromDiskView(const DiskView& view) {
  // Session ids are values of the version counter: it must not fall behind
  // one already handed out, or a session could repeat.
  uint64_t version = view.version;
  for (const auto& [disk_id, info] : view.disks) {
    RestoreDisk(info);
    persisted_view_.disks[disk_id] = info;
    current_view_.disks[disk_id] = info;
    ++state_changes_;
    version = std::max(version, info.session_id);
  }
  if (version != view.version) {
    QN_LOG(warning) << " stored disk view version " << view.version
                    << " is below a stored session id; counting on from " << version;
  }
  persisted_view_.version = std::max(persisted_view_.version, version);
  current_view_.version = std::max(current_view_.version, version);
}

void DiskManager::RestoreDisk(const DiskInfo& info) {
  DataDisk& disk = AddDisk(info.disk_id);
  switch (info.state) {
    case DiskUp:
      PostEvent(disk, TransToUpStateEvent(info.session_id));
      break;
    case DiskDown:
      PostEvent(disk, TransToDownStateEvent());
      break;
    default:
      PostEvent(disk, TransToDeadStateEvent());
      break;
  }
}

std::shared_ptr<GuardedRecord> DiskManager::MakeViewRecord() {
  GuardedRecord::Executors executors;
  executors.post = [this](std::function<void()> task) { SubmitInternal(task, task); };
  executors.post_after = [env = env_](uint32_t msec, std::function<void()> task) {
    env.PostAfter(msec, std::move(task));
  };
  // No fill, so no rewrites of its own: the liveness pass writes the current
  // view again while the store is not known to hold it (the stored version
  // behind).
  return std::make_shared<GuardedRecord>(kDiskViewKey, "disk view", env_.store, nullptr,
                                         std::move(executors));
}

void DiskManager::PersistDiskView() {
  QN_LOG(trace) << " is_persisting=" << is_persisting_
                << " curren_view_.version=" << current_view_.version
                << " persisted_view.version=" << persisted_view_.version;
  if (is_persisting_ || persisted_view_.version >= current_view_.version) return;
  DropForgottenDisks();
  CopyCurrentToPersistingView();
  std::string bytes;
  EncodeDiskView(persisting_view_, &bytes);
  QN_LOG(debug) << " start SaveDataToDB key=" << kDiskViewKey;
  // Set before the write: its result may come back at once.
  is_persisting_ = true;
  RecordWrite write;
  write.records.emplace_back(kDiskViewKey, std::move(bytes));
  view_record_->Write(std::move(write), [this](const RecordWriteResult& r) {
    const ViewWrite result = r.stored    ? ViewWrite::kStored
                             : r.unknown ? ViewWrite::kUnanswered
                                         : ViewWrite::kRefused;
    QN_LOG(debug) << " SaveDataToDB callback" << " ret=" << r.stored
                  << (r.stored ? "" : r.unknown ? " unanswered error=" : " error=") << r.error;
    SubmitInternal([this, result, error = r.error] { HandlePersistResult(result, error); },
                   [this, result, error = r.error] { Deposed(result, error); });
  });
}

void DiskManager::Deposed(ViewWrite result, const std::string& error) {
  // No answer will come from this master any more: the nodes and the
  // operators learn it now. The disks of the write in flight learn its
  // outcome; a bootstrap of a write that may have landed is not refused.
  constexpr char kNotLeader[] = "quarnel is not leader";
  const char* travelled_reason = result == ViewWrite::kRefused ? kNotLeader : kStoreDidNotAnswer;
  for (uint64_t disk_id : persisting_disks_) {
    if (DataDisk* disk = FindDisk(disk_id)) disk->AbandonWaitingBootstrap(travelled_reason);
  }
  for (auto& [id, disk] : disks_) disk->AbandonWaitingBootstrap(kNotLeader);
  AnswerViewWaiters(persisting_view_.version, result, error);
  // What the write did not hold is never written by this master.
  AnswerViewWaiters(current_view_.version, ViewWrite::kRefused, kNotLeader);
}

void DiskManager::DropForgottenDisks() {
  // Disks are destroyed here: never inside a machine's reaction.
  if (dispatching_ || !TopologyLoaded()) return;
  std::vector<uint64_t> candidates;
  for (const auto& [disk_id, info] : current_view_.disks) {
    if (info.state == DiskUp) continue;
    const DataDisk* disk = FindDisk(disk_id);
    if (disk != nullptr &&
        (disk->machine_state() == DiskUp || disk->machine_state() == PersistingForUp)) {
      continue;
    }
    if (pgs_ != nullptr && pgs_->GetPGIdsByVDiskID(static_cast<uint32_t>(disk_id)) != nullptr) {
      continue;
    }
    candidates.push_back(disk_id);
  }
  if (candidates.empty()) return;
  std::vector<uint64_t> forgotten;
  {
    std::shared_lock<std::shared_mutex> lock(topology_->GetTopo()->rwlock());
    for (uint64_t disk_id : candidates) {
      if (topology_->GetVdiskUUID(static_cast<uint32_t>(disk_id)).empty()) {
        forgotten.push_back(disk_id);
      }
    }
  }
  if (forgotten.empty()) return;
  std::unordered_set<const DataDisk*> gone_disks;
  for (uint64_t disk_id : forgotten) {
    current_view_.disks.erase(disk_id);
    ++current_view_.version;  // each removal, as CleanDiskView counts it
    if (const DataDisk* disk = FindDisk(disk_id)) gone_disks.insert(disk);
  }
  scan_list_.erase(std::remove_if(scan_list_.begin(), scan_list_.end(),
                                  [&](const DataDisk* disk) { return gone_disks.count(disk) > 0; }),
                   scan_list_.end());
  for (uint64_t disk_id : forgotten) disks_.erase(disk_id);
  const std::unordered_set<uint64_t> gone_ids(forgotten.begin(), forgotten.end());
  for (std::vector<uint64_t>* list : {&persisting_disks_, &waiting_disks_}) {
    list->erase(std::remove_if(list->begin(), list->end(),
                               [&](uint64_t disk_id) { return gone_ids.count(disk_id) > 0; }),
                list->end());
  }
  ++state_changes_;
  QN_LOG(info) << " dropped " << forgotten.size()
               << " disks from the disk view: down or dead, neither attached nor registered, on no"
               << " PG (disk ids " << forgotten.front() << " to " << forgotten.back() << ")";
}

void DiskManager::HandlePersistResult(ViewWrite result, const std::string& error) {
  // Machines that register again on a failure land in waiting_disks_ (a
  // write is still in flight while they react).
  const std::vector<uint64_t> travelled = std::move(persisting_disks_);
  persisting_disks_.clear();
  for (uint64_t disk_id : travelled) {
    DataDisk* disk = FindDisk(disk_id);
    if (disk == nullptr) continue;
    if (result == ViewWrite::kStored) {
      PostEvent(*disk, PersistSuccessEvent());
    } else {
      PostEvent(*disk, PersistFailEvent(result == ViewWrite::kUnanswered));
    }
  }
  if (result == ViewWrite::kStored) CopyPersistingToPersistedView();
  persisting_disks_ = std::move(waiting_disks_);
  waiting_disks_.clear();
  is_persisting_ = false;
  AnswerViewWaiters(persisting_view_.version, result, error);
  if (result != ViewWrite::kStored) {
    // While the store keeps failing the next liveness pass writes again,
    // never a tight loop of failing writes.
    QN_LOG(warning) << " disk view write "
                    << (result == ViewWrite::kUnanswered ? "unanswered" : "failed") << ", "
                    << persisting_disks_.size() << " disks wait for the next attempt";
    return;
  }
  if (!persisting_disks_.empty()) PersistDiskView();
}

void DiskManager::AfterViewWrite(ViewWriteDone done) {
  if (persisted_view_.version >= current_view_.version) return done(ViewWrite::kStored, "");
  view_waiters_.push_back({current_view_.version, std::move(done)});
}

void DiskManager::AnswerViewWaiters(uint64_t written, ViewWrite result, const std::string& error) {
  std::vector<ViewWaiter> answered;
  std::vector<ViewWaiter> waiting;
  for (ViewWaiter& waiter : view_waiters_) {
    (waiter.version <= written ? answered : waiting).push_back(std::move(waiter));
  }
  view_waiters_ = std::move(waiting);
  // A waiter may change the view (and so add waiters): the list is settled
  // first.
  for (ViewWaiter& waiter : answered) waiter.done(result, error);
}

}  // namespace dovex::orvo::store::qn
