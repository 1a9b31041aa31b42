// The storage nodes' heartbeat and bootstrap batches (registration:
// disk_registration.cc).
#include <google/protobuf/service.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/peer_text.h"
#include "orvo_log.h"
#include "quarnel.pb.h"
#include "store/master/quarnel/disk/disk_batch_context.h"
#include "store/master/quarnel/disk/disk_batch_limits.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/disk/disk_state_machine.h"
#include "store/master/quarnel/disk/quarnel_identity.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/bucket_id_allocator.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr char kNotInView[] = "Disk not Exist In DiskView";

template <class Answer>
void Identify(Answer* answer, uint64_t disk_id) {
  const Quarnel& quarnel = Quarnel::GetInstance();
  answer->set_disk_id(disk_id);
  answer->set_master_version(quarnel.version());
  answer->set_master_name(quarnel.name());
}

}  // namespace

bool DiskManager::Oversized(const char* kind, int entries, const std::string& peer,
                            std::string* reason) {
  // A batch of 4096 entries passes and one of 4097 is refused. The reason is written only on
  // refusal.
  if (static_cast<size_t>(entries) <= kMaxBatchEntries) return false;
  QN_LIMITED_LOG(oversized_batch_lines_, warning)
      << kind << " batch of " << entries << " entries refused whole (at most " << kMaxBatchEntries
      << "), from " << peer;
  *reason = OversizedBatchReason(entries);
  return true;
}

// When this returns true, each request has its refusal entry, in request order, and the caller
// only has to run done. No context is made for such a batch, so nothing counts its answers.
bool DiskManager::RefuseOversized(const ::store::BatchHeartbeatRequest& request,
                                  ::store::BatchHeartbeatAck* ack, const std::string& peer) {
  std::string reason;
  if (!Oversized("heartbeat", request.req_size(), peer, &reason)) return false;
  // At least 4097 entries follow, so the array gets its full size at once instead of growing step
  // by step.
  ack->mutable_ack()->Reserve(request.req_size());
  for (const ::store::HeartbeatRequest& req : request.req()) {
    ::store::HeartbeatAck* entry = ack->add_ack();
    Identify(entry, req.disk_info().disk_id());
    entry->set_send_timestamp(req.send_timestamp());
    entry->set_success(false);
    entry->set_reason(reason);
  }
  return true;
}

bool DiskManager::RefuseOversized(const ::store::BatchBootstrapRequest& request,
                                  ::store::BatchBootstrapAck* ack, const std::string& peer) {
  std::string reason;
  if (!Oversized("bootstrap", request.req_size(), peer, &reason)) return false;
  ack->mutable_ack()->Reserve(request.req_size());
  for (const ::store::BootstrapRequest& req : request.req()) {
    ::store::BootstrapAck* entry = ack->add_ack();
    Identify(entry, req.disk_id());
    // A refused bootstrap opens no session, and 0 stands for none.
    entry->set_session_id(0);
    entry->set_success(false);
    entry->set_reason(reason);
  }
  return true;
}

void DiskManager::HandleHeartbeatRequest(const ::store::BatchHeartbeatRequest* request,
                                         ::store::BatchHeartbeatAck* ack,
                                         google::protobuf::Closure* done,
                                         const std::string& peer) {
  const int n = request->req_size();
  // An empty batch would never reach ResponseAck, so a context made for it would neither complete
  // the call nor delete itself.
  if (n == 0) {
    done->Run();
    return;
  }
  if (RefuseOversized(*request, ack, peer)) {
    done->Run();
    return;
  }
  // Each registration a record makes is a store write: a few per batch.
  size_t registrations_left = kMaxHeartbeatRegistrations;
  size_t deferred = 0;
  for (const ::store::HeartbeatRequest& req : request->req()) {
    const ::store::RegisterDiskRequest& record = req.register_info();
    QN_LOG(trace) << " disk_id=" << record.disk_id()
                  << " uuid=" << common::PeerText{record.disk_uuid()}
                  << " disk_addr=" << common::PeerText{record.disk_addr()}
                  << " qnwwn=" << common::PeerText{record.qn_wwn()}
                  << " qna_addr=" << common::PeerText{record.qna_addr()};
    if (TopologyLoaded()) {
      // The lock is exclusive because the call may register a vdisk, and it is taken for each
      // record, so that topology readers can get in between two of them. The allowance is passed
      // by address and shared by the whole batch: it starts at 8 and is not renewed per record.
      std::unique_lock<std::shared_mutex> lock(topology_->GetTopo()->rwlock());
      if (topology_->CSMap2VdiskNotSafe(&record, peer, &registrations_left) ==
          TopologyWrapper::kRegistrationDeferred) {
        // A deferred registration does not refuse the heartbeat: its entry is added all the same,
        // and the second loop posts the beat if the disk is in the table.
        ++deferred;
      }
    }
    ::store::HeartbeatAck* entry = ack->add_ack();
    Identify(entry, req.disk_info().disk_id());
    entry->set_send_timestamp(req.send_timestamp());
  }
  if (deferred > 0) {
    QN_LIMITED_LOG(deferred_registration_lines_, info)
        << "heartbeat batch names " << deferred << " more new vdisks than the "
        << kMaxHeartbeatRegistrations << " one batch registers; left for its next beats, from "
        << peer;
  }
  // Made only after the loop above has added an entry for each request, because answers are
  // written by index. From here on each of the n requests owes exactly one ResponseAck, from the
  // disk's machine or from the refusal below.
  auto* context = new HeartbeatEventContext(request, ack, done, peer, maps_);
  // The bound is the local n, because the answer to the last request may already have deleted the
  // context and completed the call when the condition is tested again.
  for (int i = 0; i < n; ++i) {
    const uint32_t disk_id = request->req(i).disk_info().disk_id();
    DataDisk* disk = FindDisk(disk_id);
    if (disk != nullptr) {
      PostEvent(*disk, HeartbeatEvent(context, i));
      continue;
    }
    ::store::HeartbeatAck* entry = ack->mutable_ack(i);
    entry->set_success(false);
    entry->set_reason(kNotInView);
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
        << "heartbeat of disk " << disk_id << " refused: " << kNotInView << ", from " << peer;
    context->ResponseAck();  // the last answer deletes the context
  }
}

void DiskManager::HandleBootstrapRequest(const ::store::BatchBootstrapRequest* request,
                                         ::store::BatchBootstrapAck* ack,
                                         google::protobuf::Closure* done,
                                         const std::string& peer) {
  const uint64_t now = NowMs();
  // The first comparison keeps the unsigned difference from wrapping when the start time lies
  // ahead of now. With a start of 1000 and now at 2500 the difference is 1500 and the warning is
  // logged; the batch is handled either way.
  if (timer_start_time_ < now && now - timer_start_time_ > 1000) {
    QN_LOG(warning) << " cur_time=" << now << " timer_start_time=" << timer_start_time_
                    << " timer not run for 1 second";
  }
  const int n = request->req_size();
  if (n == 0) {
    done->Run();
    return;
  }
  if (RefuseOversized(*request, ack, peer)) {
    done->Run();
    return;
  }
  // The entries are all added before the first slice, since the slices and the refusal of a
  // stopped batch reach them by index.
  for (const ::store::BootstrapRequest& req : request->req()) {
    Identify(ack->add_ack(), req.disk_id());
  }
  // The first slice runs within this call; only what it leaves over is posted as a further task.
  BootstrapSlice(new BootstrapEventContext(request, ack, done, peer, maps_), 0);
}

// A bootstrap of a disk new to the table takes it through several states, so
// a large batch is posted in slices of the update thread's task budget,
// behind the heartbeats that come meanwhile. The context lives until the
// last entry is answered, which no entry past `from` has been yet.
void DiskManager::BootstrapSlice(BootstrapEventContext* context, int from) {
  const auto deadline = std::chrono::steady_clock::now() + QuarnelUpdate::kTaskBudget;
  const ::store::BatchBootstrapRequest& request = context->request();
  ::store::BatchBootstrapAck& ack = context->ack();
  // A copy, like n below, so that neither depends on the context, which the last answer deletes.
  const std::string peer = context->peer();
  const int n = request.req_size();
  // Without a time limit a batch of 2500 would be worked as 0 to 1023, 1024 to 2047 and 2048 to
  // 2499.
  const int end = std::min(n, from + kEntriesPerSlice);
  int i = from;
  for (; i < end; ++i) {
    // The first entry of a slice is worked without looking at the clock, so each slice moves the
    // batch on by at least one entry even if the budget is already spent.
    if (i > from && std::chrono::steady_clock::now() >= deadline) break;
    const uint64_t disk_id = request.req(i).disk_id();
    DataDisk* disk = FindDisk(disk_id);
    if (disk == nullptr) {
      // Only a disk the topology knows (attached or registered) gets a record:
      // a bootstrap carries no credential, so an unknown id is no disk.
      std::string refusal;
      // The range is tested before the id is narrowed for the topology lookup: 4294967297 would
      // otherwise become 1 and be judged by another disk's registration.
      if (disk_id > UINT32_MAX) {
        refusal = InvalidDiskId(disk_id);
      } else if (!TopologyLoaded()) {
        refusal = "the topology is not loaded, try again later";
      } else {
        // A shared lock is enough for the lookup, and it is released before a disk is added or an
        // event posted.
        std::shared_lock<std::shared_mutex> lock(topology_->GetTopo()->rwlock());
        if (topology_->GetVdiskUUID(static_cast<uint32_t>(disk_id)).empty()) {
          refusal = "Disk ID " + std::to_string(disk_id) + " is not registered, register it first";
        }
      }
      if (!refusal.empty()) {
        ::store::BootstrapAck* entry = ack.mutable_ack(i);
        entry->set_session_id(0);
        entry->set_success(false);
        entry->set_reason(refusal);
        QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), warning)
            << "bootstrap of disk " << disk_id << " refused: " << refusal << ", from " << peer;
        // If this was the batch's last open answer, the context is gone now. That can only happen
        // at i = n - 1, after which the loop ends without touching it.
        context->ResponseAck();
        continue;
      }
      // A new disk starts dead; the bootstrap then takes it towards up.
      disk = &AddDisk(disk_id);
      PostEvent(*disk, TransToDeadStateEvent());
    }
    PostEvent(*disk, BootstrapEvent(context, i));
  }
  // With i below n, entry i is still unanswered, so the count cannot have reached n and the
  // context is certain to be alive for the continuation.
  if (i == n) return;  // the context may be gone
  // The next slice resumes at i. If the update thread refuses the task, the second callback must
  // answer the entries from i on itself, or the count would stay short of n and the call would
  // never complete. Entries before i are left alone, as they were already refused or handed to
  // their disks' machines.
  env_.update->ContinueLiveness(
      [this, context, i] { BootstrapSlice(context, i); },
      [context, i, n](QuarnelUpdate::Refusal why) {
        const std::string reason =
            std::string("not bootstrapped: the master stopped the batch (") + RefusalName(why) +
            ")";
        // For n = 2500 stopped at i = 2048 this answers 452 entries. Earlier bootstraps may still
        // be waiting then, in which case the context outlives this loop and goes with the last of
        // their answers.
        for (int left = i; left < n; ++left) {
          ::store::BootstrapAck* entry = context->ack().mutable_ack(left);
          entry->set_session_id(0);
          entry->set_success(false);
          entry->set_reason(reason);
          context->ResponseAck();  // the last one deletes the context
        }
      });
}

}  // namespace dovex::orvo::store::qn
