// The disk table and the views the machines change; what the machines and the
// topology ask of the manager; event delivery.
#include "store/master/quarnel/disk/disk_manager.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "common/configs.h"
#include "orvo_log.h"
#include "quarnel.pb.h"
#include "store/master/common/guarded_record.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/disk/disk_batch_context.h"
#include "store/master/quarnel/disk/disk_state_machine.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/env/quarnel_timer.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {

DiskManager& DiskManager::GetInstance() {
  static DiskManager instance(MasterEnv::Process(), &TopologyWrapper::GetInstance());
  return instance;
}

// MakeViewRecord runs inside the initializer list, when the members declared after view_record_
// (the waiter list, the timer pointer, the registration queue) are not built yet, so it must not
// touch them.
DiskManager::DiskManager(const MasterEnv& env, TopologyWrapper* topology)
    : env_(env), topology_(topology), view_record_(MakeViewRecord()), hb_timer_(env.timer) {}

DiskManager::~DiskManager() = default;

// The table keeps ownership: the pointer dies when the disk is removed or AddDisk replaces it, so
// work that runs later should keep the id and look it up again.
DataDisk* DiskManager::FindDisk(uint64_t disk_id) const {
  auto it = disks_.find(disk_id);
  return it != disks_.end() ? it->second.get() : nullptr;
}

DataDisk& DiskManager::AddDisk(uint64_t disk_id) {
  // A new disk starts with the default time-outs.
  const auto [hb_ms, dead_ms] = MasterConfig::GetInstance().Read([](const common::Configs& c) {
    return std::make_pair(static_cast<uint64_t>(c.qn_default_hb_msec),
                          static_cast<uint64_t>(c.qn_default_dead_msec));
  });
  auto disk = std::make_unique<DataDisk>(disk_id, static_cast<DiskMachineHost&>(*this), hb_ms,
                                         dead_ms);
  DataDisk& added = *disk;
  // operator[] leaves a null slot for an id the table lacks, which is how a new disk is told from
  // a replacement below.
  std::unique_ptr<DataDisk>& slot = disks_[disk_id];
  if (slot != nullptr) {
    // The scan list holds raw pointers, so it is redirected before the slot is overwritten; the
    // assignment destroys the old disk, and the next liveness pass would otherwise read freed
    // memory.
    std::replace(scan_list_.begin(), scan_list_.end(), slot.get(), &added);
  } else {
    scan_list_.push_back(&added);
  }
  slot = std::move(disk);
  ++state_changes_;
  // Started last, so that whatever the initial state asks of the manager already finds the disk in
  // the table.
  added.machine().Start();
  return added;
}

// The outermost call processes its event at once and then drains the queue; calls nested inside it
// only append. If event A posts B and C, and B posts D, the order is A, B, C, D, whichever disks
// they concern.
void DiskManager::PostEvent(DataDisk& disk, const boost::statechart::event_base& event) {
  if (dispatching_) {
    // Callers pass temporaries such as DiskDownEvent(...). For an event that is not reference
    // counted, intrusive_from_this returns a heap copy, which outlives the caller's statement.
    boost::intrusive_ptr<const boost::statechart::event_base> held = event.intrusive_from_this();
    // The id is captured instead of the disk, since an earlier event in the queue may remove or
    // replace the object; a replacement under the same id receives the event.
    const uint64_t disk_id = disk.disk_id();
    pending_events_.emplace_back([this, disk_id, held] {
      DataDisk* target = FindDisk(disk_id);
      if (target != nullptr) {
        target->machine().process_event(*held);
        return;
      }
      // The disk went away meanwhile; its node still gets an answer.
      if (const auto* heartbeat = dynamic_cast<const HeartbeatEvent*>(held.get())) {
        // The batch is answered only when its last disk has answered, so an event dropped silently
        // here would leave the node's whole call open.
        auto* answer = heartbeat->context->ack().mutable_ack(heartbeat->index);
        answer->set_success(false);
        answer->set_reason("Disk not Exist In DiskView");
        heartbeat->context->ResponseAck();
      } else if (const auto* boot = dynamic_cast<const BootstrapEvent*>(held.get())) {
        // No machine is left to hold the waiting bootstrap, so a temporary record carries just the
        // id, batch context and entry index that the failure answer is addressed with.
        DiskMachineRecord gone;
        gone.disk_id = disk_id;
        gone.bootstrap_context = boot->context;
        gone.bootstrap_index = boot->index;
        FailWaitingBootstrap(gone, "Disk not Exist In DiskView");
      }
    });
    return;
  }
  dispatching_ = true;
  disk.machine().process_event(event);
  // Tasks may append while this runs, so emptiness is tested afresh each round; the flag stays set
  // until then, which keeps their own posts queued too.
  while (!pending_events_.empty()) {
    std::function<void()> next = std::move(pending_events_.front());
    pending_events_.pop_front();
    next();
  }
  dispatching_ = false;
}

void DiskManager::SubmitInternal(std::function<void()> task, std::function<void()> on_deposed) {
  // The master's own work waits for room in a full queue; only a deposed or
  // stopping master refuses it.
  env_.update->Submit(std::move(task),
                      [on_deposed = std::move(on_deposed)](QuarnelUpdate::Refusal why) {
                        // A refusal for another reason drops the task without calling on_deposed.
                        if (why == QuarnelUpdate::Refusal::kNotLeader && on_deposed) on_deposed();
                      });
}

// ---- views ----

void DiskManager::SetDiskState(uint64_t disk_id, QNDiskState state, uint64_t* session_id) {
  // The version rises even when the state turns out unchanged, and the new number doubles as the
  // session id. With version 41 and a disk up under session 30, setting it up again without
  // session_id gives version 42 and keeps session 30; with session_id given, the session becomes
  // 42.
  const uint64_t version = ++current_view_.version;
  ++state_changes_;
  auto it = current_view_.disks.find(disk_id);
  if (it != current_view_.disks.end()) {
    QN_LOG(debug) << " disk_id=" << disk_id << " old_state=" << it->second.state
                  << " new_state=" << state;
    // A disk asked for a session gets one no node has had, even when the view
    // holds it up already (restored with a session its node never learned).
    if (it->second.state != state || session_id != nullptr) {
      it->second.state = state;
      it->second.session_id = version;
      if (session_id != nullptr) *session_id = version;
    }
    return;
  }
  current_view_.disks[disk_id] = DiskInfo{disk_id, state, version};
  if (session_id != nullptr) *session_id = version;
  // The tree check can take the topology's shared lock, so this function must not be entered with
  // that lock held.
  QN_LIMITED_LOG(DiskInTree(static_cast<uint32_t>(disk_id))
                     ? nullptr
                     : &QN_OWN_LINE_LIMIT(loose_disk_lines_),
                 info)
      << " create disk info for disk_id=" << disk_id << " session_id=" << version
      << " persisted_view.version=" << persisted_view_.version
      << " persisting_view.version=" << persisting_view_.version
      << " current_view.version=" << current_view_.version;
}

// A write in flight carries a snapshot taken earlier, which lacks this disk's change, so the disk
// has to wait for the following one. Duplicates are not filtered: a disk registered twice is
// listed twice.
void DiskManager::RegistPersistingDisk(uint64_t disk_id) {
  (is_persisting_ ? waiting_disks_ : persisting_disks_).push_back(disk_id);
}

// A full copy, so that machines can go on changing the current view while the write is under way.
void DiskManager::CopyCurrentToPersistingView() { persisting_view_ = current_view_; }

// Copied from the snapshot and not from the current view, which may have moved on: after writing
// version 42 with the current view at 45, the stored version reads 42 and a further write is still
// due.
void DiskManager::CopyPersistingToPersistedView() { persisted_view_ = persisting_view_; }

// ---- time-outs ----

void DiskManager::SetDiskDeadTimeMs(uint32_t disk_id, uint64_t msec) {
  DataDisk* disk = FindDisk(disk_id);
  if (disk == nullptr) return;
  QN_LOG(info) << " set disk_id" << disk_id << " dead timeout_ms=" << msec;
  disk->set_dead_timeout_ms(msec);
}

// The session is not compared here. CheckDisksDown matches it before shortening the time-out,
// while its later restore goes by disk id, whatever session the disk has by then.
void DiskManager::SetDiskDownTimeMs(uint32_t disk_id, uint64_t session_id, uint64_t msec) {
  DataDisk* disk = FindDisk(disk_id);
  if (disk == nullptr) return;
  disk->set_hb_timeout_ms(msec);
  QN_LOG(info) << "Request session_id(" << session_id << ") set disk(" << disk_id << ","
               << disk->session_id() << ") down check timeout_ms=" << msec << " success.";
}

// When the disk is unknown, *state is left untouched, so the caller must look at the result first.
bool DiskManager::FindDiskState(uint32_t disk_id, QNDiskState* state) const {
  const DataDisk* disk = FindDisk(disk_id);
  if (disk == nullptr) return false;
  *state = disk->state();
  return true;
}

void DiskManager::ReloadDiskView() { Init(); }

// ---- DiskMachineHost ----

uint64_t DiskManager::NowMs() const {
  // Read from the same timer that schedules the liveness passes, so silence and lateness are
  // measured on one clock. Fractions are cut off: 1,234,567 microseconds give 1234.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   env_.timer->Now().time_since_epoch())
                                   .count());
}

// Guards the methods below, which dereference GetTopo() without a check of their own.
bool DiskManager::TopologyLoaded() const {
  return topology_ != nullptr && topology_->GetTopo() != nullptr;
}

bool DiskManager::DiskInTree(uint32_t disk_id) const {
  if (!TopologyLoaded()) return false;
  // std::shared_mutex is not recursive: a thread that already holds this lock, shared or
  // exclusive, must not call in here. The same goes for the three methods below, which take it
  // exclusively.
  std::shared_lock<std::shared_mutex> lock(topology_->GetTopo()->rwlock());
  return topology_->FindVdisk(disk_id);
}

void DiskManager::AnnounceDiskEvent(uint32_t disk_id, TopoEvent event) {
  if (!TopologyLoaded()) return;
  std::unique_lock<std::shared_mutex> lock(topology_->GetTopo()->rwlock());
  topology_->NotifyDiskEvent(disk_id, event);
}

void DiskManager::ReportCapacity(const ReportDiskInfo& report) {
  if (!TopologyLoaded()) return;
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  // The NotSafe update takes no lock itself and relies on the one held here.
  topo.UpdateDiskStatisticNotSafe(report);
}

void DiskManager::ReportCapacity(uint32_t disk_id, int capacity_mib, int available_mib) {
  if (!TopologyLoaded()) return;
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  topo.UpdateDiskStatisticNotSafe(disk_id, capacity_mib, available_mib, 0);
}

}  // namespace dovex::orvo::store::qn
