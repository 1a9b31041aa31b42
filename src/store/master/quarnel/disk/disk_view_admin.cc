// The disk view's admin operations: the dump, the status count and the
// removal of one disk.
#include <algorithm>
#include <optional>
#include <utility>

#include "orvo_log.h"
#include "store/master/quarnel/env/console_reply.h"
#include "store/master/quarnel/disk/disk_manager.h"

namespace dovex::orvo::store::qn {

void DiskManager::DumpDiskView(const std::shared_ptr<RpcContext>& ctx) const {
  AnswerPool::Slot slot = TakeAnswerSlot(env_.answers);
  if (!slot) return AnswerRefusedCommand(ctx, QuarnelUpdate::Refusal::kBusy);
  // A copy of the view is a few milliseconds at 100,000 disks; its text is
  // written off the update thread.
  slot.Answer(ctx, [view = persisted_view_] { return DiskViewText(view); });
}

std::string DiskManager::PersistedViewText() const {
  return DiskViewText(persisted_view_).ToString();
}

void DiskManager::CountDiskStatus(const std::vector<uint32_t>& disk_ids, uint32_t* up,
                                  uint32_t* down, uint32_t* dead) const {
  uint32_t ups = 0;
  uint32_t downs = 0;
  uint32_t deads = 0;
  for (uint32_t disk_id : disk_ids) {
    const DataDisk* disk = FindDisk(disk_id);
    if (disk == nullptr) continue;
    switch (disk->state()) {
      case DiskUp:
        ++ups;
        break;
      case DiskDown:
        ++downs;
        break;
      case DiskDead:
        ++deads;
        break;
      default:
        break;
    }
  }
  *up = ups;
  *down = downs;
  *dead = deads;
}

bool DiskManager::CleanDiskView(uint64_t disk_id) {
  auto entry = current_view_.disks.find(disk_id);
  auto disk = disks_.find(disk_id);
  if (entry == current_view_.disks.end() && disk == disks_.end()) return false;
  if (entry != current_view_.disks.end()) {
    ++current_view_.version;
    ++state_changes_;
    QN_LOG(info) << " current_view_ erase disk_id=" << disk_id
                 << " disk_state=" << entry->second.state;
    current_view_.disks.erase(entry);
  }
  if (disk != disks_.end()) {
    QN_LOG(info) << " disks_ erase disk_id=" << disk_id;
    scan_list_.erase(std::find(scan_list_.begin(), scan_list_.end(), disk->second.get()));
    disks_.erase(disk);
    ++state_changes_;  // answers a bootstrap that waits for the disk
  }
  // The disk learns no outcome any more; a new disk of the same id must not
  // get the outcome of a write that did not hold it.
  for (std::vector<uint64_t>* list : {&persisting_disks_, &waiting_disks_}) {
    list->erase(std::remove(list->begin(), list->end(), disk_id), list->end());
  }
  PersistDiskView();
  return true;
}

void DiskManager::RemoveFromDiskView(uint64_t disk_id, ViewWriteDone done) {
  std::optional<DiskInfo> removed;
  if (auto entry = current_view_.disks.find(disk_id); entry != current_view_.disks.end()) {
    removed = entry->second;
  }
  // An earlier removal whose write went unanswered left the disk in the
  // stored view only, or a write on its way holds it: the answer waits for
  // the write that holds its removal.
  const bool stored = persisted_view_.disks.count(disk_id) > 0 ||
                      (is_persisting_ && persisting_view_.disks.count(disk_id) > 0);
  if (!CleanDiskView(disk_id)) {
    if (!stored) return done(ViewWrite::kStored, "");
    PersistDiskView();
  }
  AfterViewWrite([this, removed, done = std::move(done)](ViewWrite result,
                                                          const std::string& error) {
    // Refused: the store holds the disk as before, and so does memory again.
    if (result == ViewWrite::kRefused && removed && FindDisk(removed->disk_id) == nullptr &&
        current_view_.disks.count(removed->disk_id) == 0) {
      QN_LOG(info) << " disk_id=" << removed->disk_id
                   << " put back into the disk view: its removal was not stored";
      ++current_view_.version;
      ++state_changes_;
      current_view_.disks[removed->disk_id] = *removed;
      RestoreDisk(*removed);
    }
    done(result, error);
  });
}

}  // namespace dovex::orvo::store::qn
