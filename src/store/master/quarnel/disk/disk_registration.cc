// The storage nodes' registration batches, worked in slices of the update
// thread: one batch of thousands of new vdisks must not hold the thread (nor
// the topology's lock) away from the heartbeats for seconds.
#include <google/protobuf/service.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "common/peer_text.h"
#include "orvo_log.h"
#include "quarnel.pb.h"
#include "store/master/quarnel/disk/disk_batch_limits.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/topology/bucket_id_allocator.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"
#include "store/master/quarnel/topology/vdisk_texts.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr char kSuccess[] = "Success";

}  // namespace

// A registration batch between its slices. The request, the answer and done
// belong to the RPC layer until done has run.
struct DiskManager::RegistrationBatch {
  const ::store::BatchRegisterDiskRequest* request;
  ::store::BatchRegisterDiskAck* ack;
  google::protobuf::Closure* done;
  std::string peer;
  std::string wwn;  // the cluster's, copied once for the whole batch
  int next = 0;     // the first entry not yet registered
};

bool DiskManager::RefuseOversized(const ::store::BatchRegisterDiskRequest& request,
                                  ::store::BatchRegisterDiskAck* ack, const std::string& peer) {
  std::string reason;
  if (!Oversized("registration", request.reqs_size(), peer, &reason)) return false;
  ack->mutable_acks()->Reserve(request.reqs_size());
  for (const ::store::RegisterDiskRequest& req : request.reqs()) {
    ::store::RegisterDiskAck* entry = ack->add_acks();
    entry->set_disk_uuid(req.disk_uuid());
    entry->set_success(false);
    entry->set_reason(reason);
  }
  return true;
}

void DiskManager::HandleRegisterRequest(const ::store::BatchRegisterDiskRequest* request,
                                        ::store::BatchRegisterDiskAck* ack,
                                        google::protobuf::Closure* done, const std::string& peer) {
  if (request->reqs_size() == 0) {  // an empty answer, at once
    done->Run();
    return;
  }
  if (RefuseOversized(*request, ack, peer)) {
    done->Run();
    return;
  }
  for (const ::store::RegisterDiskRequest& req : request->reqs()) {
    ack->add_acks()->set_disk_uuid(req.disk_uuid());
  }
  if (!TopologyLoaded()) {
    for (::store::RegisterDiskAck& entry : *ack->mutable_acks()) {
      entry.set_success(false);
      entry.set_reason("the topology is not loaded");
    }
    done->Run();
    return;
  }
  auto batch = std::make_shared<RegistrationBatch>();
  batch->request = request;
  batch->ack = ack;
  batch->done = done;
  batch->peer = peer;
  batch->wwn = topology_->cluster_wwn();
  {
    // One batch is worked at a time, so that a heartbeat waits for one slice
    // at most, however many batches came; the others wait their turn.
    std::lock_guard<std::mutex> guard(registrations_mutex_);
    registrations_.push_back(batch);
    if (registrations_.size() > 1) return;
  }
  RegisterSlice(batch);
}

void DiskManager::QueueRegisterSlice(const std::shared_ptr<RegistrationBatch>& batch) {
  // Behind the heartbeats that came meanwhile. A master that stops (or no
  // longer leads) before the next slice answers every batch left with why.
  env_.update->ContinueLiveness([this, batch] { RegisterSlice(batch); },
                                [this](QuarnelUpdate::Refusal why) { AbandonRegistrations(why); });
}

void DiskManager::AbandonRegistrations(QuarnelUpdate::Refusal why) {
  std::deque<std::shared_ptr<RegistrationBatch>> left;
  {
    std::lock_guard<std::mutex> guard(registrations_mutex_);
    left.swap(registrations_);
  }
  const std::string reason =
      std::string("not registered: the master stopped the batch (") + RefusalName(why) + ")";
  for (const auto& batch : left) {
    for (int i = batch->next; i < batch->request->reqs_size(); ++i) {
      ::store::RegisterDiskAck& entry = *batch->ack->mutable_acks(i);
      entry.set_qn_wwn(batch->wwn);
      entry.set_success(false);
      entry.set_reason(reason);
    }
    batch->done->Run();
  }
}

void DiskManager::RegisterSlice(const std::shared_ptr<RegistrationBatch>& batch) {
  const auto deadline = std::chrono::steady_clock::now() + QuarnelUpdate::kTaskBudget;
  const ::store::BatchRegisterDiskRequest& request = *batch->request;
  const int end = std::min(request.reqs_size(), batch->next + kEntriesPerSlice);
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  // The slice's new vdisks raise the stored id maxima in one write, not one
  // each; a slice of known disks writes nothing.
  size_t unknown = 0;
  uint64_t highest_bucket = 0;
  uint64_t highest_disk = 0;
  for (int i = batch->next; i < end; ++i) {
    const ::store::RegisterDiskRequest& req = request.reqs(i);
    // A record whose texts are refused is looked up nowhere.
    if (!RegistrationTextFault(req).empty()) continue;
    if (topo.FindDisk(req.disk_uuid()) != 0) continue;
    // Ids named under another cluster's WWN are refused, never reserved.
    if (req.disk_id() != 0 && req.qn_wwn() != batch->wwn) continue;
    ++unknown;
    // Ids beyond a node's reach are refused, never reserved.
    if (req.disk_id() != 0 && req.disk_id() <= topology_->named_disk_reach() &&
        req.bucket_id() <= topology_->named_bucket_reach()) {
      highest_disk = std::max(highest_disk, req.disk_id());
      highest_bucket = std::max(highest_bucket, req.bucket_id());
    }
  }
  if (unknown > 1) topology_->ReserveIds(unknown, highest_bucket, highest_disk);
  int i = batch->next;
  while (i < end) {
    RegisterEntry(request.reqs(i), batch->ack->mutable_acks(i), batch->wwn, batch->peer);
    ++i;
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  topology_->EndIdReservation();
  batch->next = i;
  if (i < request.reqs_size()) {
    lock.unlock();
    return QueueRegisterSlice(batch);
  }
  // The answer leaves while the lock is still held.
  batch->done->Run();
  lock.unlock();
  std::shared_ptr<RegistrationBatch> waiting;
  {
    std::lock_guard<std::mutex> guard(registrations_mutex_);
    if (!registrations_.empty() && registrations_.front() == batch) registrations_.pop_front();
    if (!registrations_.empty()) waiting = registrations_.front();
  }
  if (waiting != nullptr) QueueRegisterSlice(waiting);
}

void DiskManager::RegisterEntry(const ::store::RegisterDiskRequest& req,
                                ::store::RegisterDiskAck* ack, const std::string& wwn,
                                const std::string& peer) {
  Topology& topo = *topology_->GetTopo();
  ::store::RegisterDiskAck& entry = *ack;
  const std::string& uuid = req.disk_uuid();
  entry.set_qn_wwn(wwn);
  // Registered (or confirmed) under `disk_id`.
  auto accept = [&](uint64_t disk_id) {
    entry.set_success(true);
    entry.set_disk_id(disk_id);
    entry.set_reason(kSuccess);
    topo.SetDiskAttrNotSafe(static_cast<uint32_t>(disk_id), req.host_name(), req.disk_type());
  };
  auto refuse = [&](const std::string& reason) {
    entry.set_disk_id(0);
    entry.set_success(false);
    entry.set_reason(reason);
    QN_LIMITED_LOG(QN_SITE_LINE_LIMIT(), info)
        << "registration of vdisk " << common::PeerText{uuid} << " (disk id " << req.disk_id()
        << ") refused: " << reason << ", from " << peer;
  };
  // A known vdisk is confirmed to the node that registered it only: true,
  // with the entry refused, for another.
  auto claimed_by_another = [&](uint32_t disk_id) {
    const Disk* disk = topo.FindDiskById(disk_id);
    if (disk == nullptr || !TopologyWrapper::FromAnotherNode(*disk, req)) return false;
    refuse(TopologyWrapper::AnotherNodeRefusal(*disk, req));
    return true;
  };
  // A new vdisk under the ids given (0: allocate one).
  auto register_new = [&](uint64_t disk_id, uint64_t bucket_id) {
    std::string why;
    const int64_t registered =
        topology_->RegisterVdisk(uuid, req.disk_addr(), AgentAddressOf(req), disk_id, bucket_id,
                                 req.host_name(), TopologyWrapper::Registrar::Node(peer), &why);
    if (registered == TopologyWrapper::kNoFreeId) {
      return refuse("No free disk id for vdisk " + uuid + ": " + why);
    }
    // The answer names the refusal: a known uuid, an id in use or out of
    // range, a bound, or a store that did not take the raised maxima.
    if (registered < 0) return refuse("Vdisk " + uuid + " not registered: " + why);
    QN_LIMITED_LOG(registered_lines_, info) << "Vdisk " << common::PeerText{uuid}
                                            << " registered successfully, disk ID: " << registered;
    accept(static_cast<uint64_t>(registered));
  };

  if (const std::string fault = RegistrationTextFault(req); !fault.empty()) {
    return refuse("Vdisk not registered: " + fault);
  }
  if (req.disk_id() == 0) {
    const uint32_t known = topo.FindDisk(uuid);
    if (known != 0) {
      if (claimed_by_another(known)) return;
      QN_LIMITED_LOG(known_uuid_lines_, info) << "Vdisk " << common::PeerText{uuid}
                                              << " registered successfully, disk ID: " << known;
      accept(known);
    } else {
      // A node that names no disk id gets both ids allocated: the bucket
      // id it sends is not a choice it can make alone.
      register_new(0, 0);
    }
    return;
  }
  entry.set_disk_id(req.disk_id());
  if (req.qn_wwn() != wwn) {
    QN_LIMITED_LOG(other_cluster_lines_, warning)
        << " Current Vdisk" << common::PeerText{uuid} << " may belong to another quarnel "
        << common::PeerText{req.qn_wwn()}
        << ", please make sure the vdisk is going to be registered"
        << " in quarnel " << wwn;
    refuse("Current Vdisk may belong to another quarnel:" + wwn);
    return;
  }
  if (!BucketIdAllocator::IsValidId(req.disk_id())) {
    refuse(InvalidDiskId(req.disk_id()));
    return;
  }
  const auto disk_id = static_cast<uint32_t>(req.disk_id());
  const std::string holder = topology_->GetVdiskUUID(disk_id);
  if (holder.empty()) {
    const uint32_t other = topology_->FindVdisk(uuid);
    if (other != 0) {
      refuse("Disk with UUID " + uuid + " has been allcated disk ID: " + std::to_string(other));
    } else {
      register_new(disk_id, req.bucket_id());
    }
  } else if (holder == uuid) {
    if (claimed_by_another(disk_id)) return;
    QN_LIMITED_LOG(confirmed_lines_, info)
        << "Vdisk " << common::PeerText{uuid} << " already registered.";
    accept(disk_id);
  } else {
    QN_LIMITED_LOG(id_taken_lines_, info)
        << "Vdisk " << common::PeerText{uuid} << "exist same vdisk_id: " << disk_id
        << ", exist uuid:" << common::PeerText{holder} << ".";
    refuse("Disk ID " + std::to_string(disk_id) + " has been assigned to another vdisk: " +
           holder);
  }
}

}  // namespace dovex::orvo::store::qn
