// The storage nodes' batches: registration, heartbeats and bootstraps.
#include <google/protobuf/service.h>

#include <mutex>
#include <shared_mutex>
#include <string>

#include "orvo_log.h"
#include "quarnel.pb.h"
#include "store/master/quarnel/disk/disk_batch_context.h"
#include "store/master/quarnel/disk/disk_log.h"
#include "store/master/quarnel/disk/disk_manager.h"
#include "store/master/quarnel/disk/disk_state_machine.h"
#include "store/master/quarnel/disk/quarnel_identity.h"
#include "store/master/quarnel/topology/bucket_id_allocator.h"
#include "store/master/quarnel/topology/topology.h"
#include "store/master/quarnel/topology/topology_wrapper.h"

namespace dovex::orvo::store::qn {
namespace {

constexpr char kSuccess[] = "Success";
constexpr char kNotInView[] = "Disk not Exist In DiskView";

// The answer to a disk id no disk may have.
std::string InvalidDiskId(uint64_t disk_id) {
  if (disk_id > UINT32_MAX) return "Disk ID " + std::to_string(disk_id) + " is above 4294967295";
  return "Disk ID " + std::to_string(disk_id) + " is no valid disk id";
}

template <class Answer>
void Identify(Answer* answer, uint64_t disk_id) {
  const Quarnel& quarnel = Quarnel::GetInstance();
  answer->set_disk_id(disk_id);
  answer->set_master_version(quarnel.version());
  answer->set_master_name(quarnel.name());
}

}  // namespace

void DiskManager::HandleRegisterRequest(const ::store::BatchRegisterDiskRequest* request,
                                        ::store::BatchRegisterDiskAck* ack,
                                        google::protobuf::Closure* done, const std::string& peer) {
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
  const std::string wwn = topology_->cluster_wwn();
  Topology& topo = *topology_->GetTopo();
  std::unique_lock<std::shared_mutex> lock(topo.rwlock());
  for (int i = 0; i < request->reqs_size(); ++i) {
    const ::store::RegisterDiskRequest& req = request->reqs(i);
    ::store::RegisterDiskAck& entry = *ack->mutable_acks(i);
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
      QN_REFUSAL_LOG(info) << "registration of vdisk " << uuid << " (disk id " << req.disk_id()
                           << ") refused: " << reason << ", from " << peer;
    };
    // A new vdisk under the ids given (0: allocate one).
    auto register_new = [&](uint64_t disk_id, uint64_t bucket_id) {
      std::string why;
      const int64_t registered = topology_->RegisterVdisk(uuid, req.disk_addr(), req.qna_addr(),
                                                      disk_id, bucket_id, req.host_name(), &why);
      if (registered == TopologyWrapper::kNoFreeId) {
        return refuse("No free disk id for vdisk " + uuid + ": " + why);
      }
      if (registered < 0) {
        QN_REFUSAL_LOG(info) << "vdisk " << uuid << " not registered: " << why;
        return refuse("Vdisk with uuid " + uuid + " already exists.");
      }
      QN_LIMITED_LOG(registered_lines_, info)
          << "Vdisk " << uuid << " registered successfully, disk ID: " << registered;
      accept(static_cast<uint64_t>(registered));
    };

    if (req.disk_id() == 0) {
      const uint32_t known = topo.FindDisk(uuid);
      if (known != 0) {
        QN_LIMITED_LOG(known_uuid_lines_, info)
            << "Vdisk " << uuid << " registered successfully, disk ID: " << known;
        accept(known);
      } else {
        // A node that names no disk id gets both ids allocated: the bucket
        // id it sends is not a choice it can make alone.
        register_new(0, 0);
      }
      continue;
    }
    entry.set_disk_id(req.disk_id());
    if (req.qn_wwn() != wwn) {
      QN_LIMITED_LOG(other_cluster_lines_, warning)
          << " Current Vdisk" << uuid << " may belong to another quarnel " << req.qn_wwn()
          << ", please make sure the vdisk is going to be registered"
          << " in quarnel " << wwn;
      refuse("Current Vdisk may belong to another quarnel:" + wwn);
      continue;
    }
    if (!BucketIdAllocator::IsValidId(req.disk_id())) {
      refuse(InvalidDiskId(req.disk_id()));
      continue;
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
      QN_LIMITED_LOG(confirmed_lines_, info) << "Vdisk " << uuid << " already registered.";
      accept(disk_id);
    } else {
      QN_LIMITED_LOG(id_taken_lines_, info) << "Vdisk " << uuid << "exist same vdisk_id: "
                                            << disk_id << ", exist uuid:" << holder << ".";
      refuse("Disk ID " + std::to_string(disk_id) + " has been assigned to another vdisk: " +
             holder);
    }
  }
  // The answer leaves while the lock is still held.
  done->Run();
}

void DiskManager::HandleHeartbeatRequest(const ::store::BatchHeartbeatRequest* request,
                                         ::store::BatchHeartbeatAck* ack,
                                         google::protobuf::Closure* done,
                                         const std::string& peer) {
  const int n = request->req_size();
  if (n == 0) {
    done->Run();
    return;
  }
  for (const ::store::HeartbeatRequest& req : request->req()) {
    const ::store::RegisterDiskRequest& record = req.register_info();
    QN_LOG(trace) << " disk_id=" << record.disk_id() << " uuid=" << record.disk_uuid()
                  << " disk_addr=" << record.disk_addr() << " qnwwn=" << record.qn_wwn()
                  << " qna_addr=" << record.qna_addr();
    if (TopologyLoaded()) {
      std::unique_lock<std::shared_mutex> lock(topology_->GetTopo()->rwlock());
      topology_->CSMap2VdiskNotSafe(&record);
    }
    ::store::HeartbeatAck* entry = ack->add_ack();
    Identify(entry, req.disk_info().disk_id());
    entry->set_send_timestamp(req.send_timestamp());
  }
  auto* context = new HeartbeatEventContext(request, ack, done, peer, maps_);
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
    QN_REFUSAL_LOG(info) << "heartbeat of disk " << disk_id << " refused: " << kNotInView
                         << ", from " << peer;
    context->ResponseAck();  // the last answer deletes the context
  }
}

void DiskManager::HandleBootstrapRequest(const ::store::BatchBootstrapRequest* request,
                                         ::store::BatchBootstrapAck* ack,
                                         google::protobuf::Closure* done,
                                         const std::string& peer) {
  const uint64_t now = NowMs();
  if (timer_start_time_ < now && now - timer_start_time_ > 1000) {
    QN_LOG(warning) << " cur_time=" << now << " timer_start_time=" << timer_start_time_
                    << " timer not run for 1 second";
  }
  const int n = request->req_size();
  if (n == 0) {
    done->Run();
    return;
  }
  for (const ::store::BootstrapRequest& req : request->req()) {
    Identify(ack->add_ack(), req.disk_id());
  }
  auto* context = new BootstrapEventContext(request, ack, done, peer, maps_);
  for (int i = 0; i < n; ++i) {
    const uint64_t disk_id = request->req(i).disk_id();
    DataDisk* disk = FindDisk(disk_id);
    if (disk == nullptr) {
      // Only a disk the topology knows (attached or registered) gets a record:
      // a bootstrap carries no credential, so an unknown id is no disk.
      std::string refusal;
      if (disk_id > UINT32_MAX) {
        refusal = InvalidDiskId(disk_id);
      } else if (!TopologyLoaded()) {
        refusal = "the topology is not loaded, try again later";
      } else {
        std::shared_lock<std::shared_mutex> lock(topology_->GetTopo()->rwlock());
        if (topology_->GetVdiskUUID(static_cast<uint32_t>(disk_id)).empty()) {
          refusal = "Disk ID " + std::to_string(disk_id) + " is not registered, register it first";
        }
      }
      if (!refusal.empty()) {
        ::store::BootstrapAck* entry = ack->mutable_ack(i);
        entry->set_session_id(0);
        entry->set_success(false);
        entry->set_reason(refusal);
        QN_REFUSAL_LOG(warning) << "bootstrap of disk " << disk_id << " refused: " << refusal
                                << ", from " << peer;
        context->ResponseAck();
        continue;
      }
      // A new disk starts dead; the bootstrap then takes it towards up.
      disk = &AddDisk(disk_id);
      PostEvent(*disk, TransToDeadStateEvent());
    }
    PostEvent(*disk, BootstrapEvent(context, i));
  }
}

}  // namespace dovex::orvo::store::qn
