// The liveness check: silent up disks go down, long-silent down disks go
// dead; and the down check of suspected disks.
#include <algorithm>
#include <map>
#include <memory>

#include "common/configs.h"
#include "common/context.h"
#include "orvo_log.h"
#include "quarnel.pb.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/disk/disk_batch_limits.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/disk/disk_state_machine.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/env/quarnel_timer.h"

namespace dovex::orvo::store::qn {
namespace {

// A pass starts this long after the previous one has finished.
constexpr uint32_t kCheckIntervalMs = 200;
// A pass this late saw the master stopped (paused, starved) rather than a
// busy moment.
constexpr uint64_t kStoppedMs = 1000;

uint32_t ClampMs(uint64_t msec) {
  return static_cast<uint32_t>(std::min<uint64_t>(msec, UINT32_MAX));
}

}  // namespace

// The liveness timer's event: its Finish hands one pass to the update thread.
class CheckHbContext : public Context {
 public:
  explicit CheckHbContext(DiskManager* disks) : disks_(disks) {}

  void Finish(int r) override {
    QN_LOG(trace) << " CheckHBContext finish r=" << r << " submit to update_tp";
    DiskManager* disks = disks_;
    disks->SubmitInternal([disks] { disks->CheckDiskHeartbeat(); });
  }

 private:
  DiskManager* disks_;  // not owned
};

void DiskManager::StartHBTimer() {
  timer_start_time_ = NowMs();
  QN_LOG(trace) << " StartHbTimer after 200ms" << " timer_start_time=" << timer_start_time_;
  // The timer's event owns the context: dropped unrun at shutdown, it is
  // deleted without its Finish.
  auto check = std::make_shared<CheckHbContext>(this);
  hb_timer_->AddEventAfter(kCheckIntervalMs, [check] { check->Finish(0); });
}

void DiskManager::CheckDiskHeartbeat() {
  const uint64_t now = NowMs();
  // While this master was stopped, the heartbeats sent to it waited unread,
  // and on waking this overdue pass is queued before them: that time is no
  // disk's silence, or a leader outliving a long pause would take every disk
  // down, or dead, at once. Each disk is excused its longest such stop since
  // its last heartbeat, not their sum, so that a master whose passes often
  // run late still finds a silent disk within its time-outs plus one stop.
  const uint64_t due = timer_start_time_ + kCheckIntervalMs;
  const uint64_t late = now > due ? now - due : 0;
  if (late >= kStoppedMs) {
    QN_LOG(warning) << "the liveness pass ran " << late
                    << " ms late: this master was stopped, and that time counts as no disk's "
                       "silence (the longest such stop since a disk's last heartbeat)";
    for (DataDisk* disk : scan_list_) disk->ExcuseSilence(late, now);
  }
  for (DataDisk* disk : scan_list_) {
    const uint64_t disk_id = disk->disk_id();
    const uint64_t hb = disk->hb_recv_timestamp();
    const uint64_t silence = disk->SilenceMs(now);
    const auto in_tree = [this, disk_id] { return DiskInTree(static_cast<uint32_t>(disk_id)); };
    if (hb > now) {
      QN_LIMITED_LOG(in_tree() ? nullptr : &QN_OWN_LINE_LIMIT(loose_disk_lines_), info)
          << " current_time=" << now << " less than ReceiveHBTime=" << hb << " Time Rollback?";
      continue;
    }
    if (disk->machine_state() == DiskUp && silence > disk->hb_timeout_ms()) {
      QN_LIMITED_LOG(in_tree() ? nullptr : &QN_OWN_LINE_LIMIT(loose_disk_lines_), info)
          << " current_time=" << now << " ReceiveHBTime=" << hb
          << " sessionid=" << disk->session_id() << " disk=" << disk_id << " timeout";
      PostEvent(*disk, DiskDownEvent(disk->session_id()));
    }
    if (disk->machine_state() == DiskDown && silence > disk->dead_timeout_ms()) {
      QN_LIMITED_LOG(in_tree() ? nullptr : &QN_OWN_LINE_LIMIT(loose_disk_lines_), info)
          << " current_time=" << now << " ReceiveHBTime=" << hb
          << " sessionid=" << disk->session_id() << " disk=" << disk_id << " dead timeout";
      PostEvent(*disk, DiskOutEvent());
    }
  }
  QN_LOG(trace) << " current_time=" << now << " check heartbeat run, and start hb timer";
  PersistDiskView();
  StartHBTimer();
}

void DiskManager::CheckDisksDown(const ::store::VDisksCheckDownRequest& request,
                                 const std::string& peer) {
  if (static_cast<size_t>(request.vdisks_check_info_size()) > kMaxBatchEntries) {
    // Its answer has no entry to carry the refusal: the line says it.
    QN_LIMITED_LOG(oversized_batch_lines_, warning)
        << "down check of " << request.vdisks_check_info_size()
        << " vdisks ignored whole (at most " << kMaxBatchEntries << "), from " << peer;
    return;
  }
  const uint64_t check_ms =
      MasterConfig::GetInstance().Get(&common::Configs::qn_default_down_check_msec);
  // Each disk once, with the session it was shortened for.
  auto shortened = std::make_shared<std::map<uint32_t, uint64_t>>();
  for (const ::store::VDiskCheckDownInfo& info : request.vdisks_check_info()) {
    QN_LOG(debug) << "Try to set disk_id(" << info.vdisk_id() << ") session_id("
                  << info.session_id() << ") down check timeout_ms=" << check_ms;
    const DataDisk* disk = FindDisk(info.vdisk_id());
    // Session 0 is no session: only a disk that has one can be up.
    if (disk == nullptr || info.session_id() == 0 || disk->session_id() != info.session_id()) {
      QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
          << "down check of disk " << info.vdisk_id() << " with session " << info.session_id()
          << " ignored: " << (disk == nullptr ? "no such disk" : "not its session") << ", from "
          << peer;
      continue;
    }
    SetDiskDownTimeMs(info.vdisk_id(), info.session_id(), check_ms);
    shortened->emplace(info.vdisk_id(), info.session_id());
  }
  env_.timer->AddEventAfter(ClampMs(check_ms + 1000), [this, shortened] {
    SubmitInternal([this, shortened] {
      const uint64_t hb_ms = MasterConfig::GetInstance().Get(&common::Configs::qn_default_hb_msec);
      for (const auto& [disk_id, session_id] : *shortened) {
        QN_LOG(debug) << "Try to set disk_id(" << disk_id << ") session_id(" << session_id
                      << ") down check timeout_ms=" << hb_ms;
        SetDiskDownTimeMs(disk_id, session_id, hb_ms);
      }
    });
  });
}

}  // namespace dovex::orvo::store::qn
