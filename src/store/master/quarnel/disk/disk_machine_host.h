// What a disk's state machine asks of its surroundings: the disk manager's
// views, the topology and the clock. The disk manager is the one host; a test
// can drive a machine alone with a recorder. Every call is made on the update
// thread, from inside the processing of one event.
#pragma once

#include <cstdint>

#include "common/thread_pool/ratelimit_rs.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/disk_state.h"
#include "store/master/quarnel/topology/topology_types.h"

namespace dovex::orvo::store::qn {

struct ReportDiskInfo;

class DiskMachineHost {
 public:
  virtual ~DiskMachineHost() = default;

  // Milliseconds of the master's monotonic clock.
  virtual uint64_t NowMs() const = 0;

  // The current view holds `state` for the disk; a change of state (or a new
  // entry) gives the disk a new session id, and so does asking for one: it is
  // written to *session_id when not null (DiskManager::SetDiskState).
  virtual void SetDiskState(uint64_t disk_id, QNDiskState state, uint64_t* session_id) = 0;
  // The disk waits for the outcome of the next view write
  // (DiskManager::RegistPersistingDisk).
  virtual void RegistPersistingDisk(uint64_t disk_id) = 0;

  // True once the topology is loaded; before that announcements and capacity
  // reports are skipped.
  virtual bool TopologyLoaded() const = 0;
  // Tells the topology the disk is up, down or dead, under its write lock.
  virtual void AnnounceDiskEvent(uint32_t disk_id, TopoEvent event) = 0;
  // A heartbeat's capacity report, under the topology's write lock.
  virtual void ReportCapacity(const ReportDiskInfo& report) = 0;
  // A bootstrap's capacity, whole MiB, under the topology's write lock.
  virtual void ReportCapacity(uint32_t disk_id, int capacity_mib, int available_mib) = 0;
  // True when the disk hangs in the topology's tree. The liveness lines of a
  // disk that no root holds are limited (LooseDiskLines), since the node
  // that registered it may take it up and down at will.
  virtual bool DiskInTree(uint32_t disk_id) const = 0;
  // The windows of those lines, one per call site.
  virtual PeerLineLimits& LooseDiskLines() = 0;
  // A machine enters a state: what FindDiskState answers may change.
  virtual void NoteStateChange() = 0;
  // The window of the line an up disk writes when its node asks again for
  // the session of the same boot: a node may ask so for every disk of every
  // batch.
  virtual common::RatelimitState& RepeatedBootstrapLines() = 0;
};

}  // namespace dovex::orvo::store::qn
