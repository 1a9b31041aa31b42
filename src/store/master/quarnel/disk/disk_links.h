// What the disk manager (and the disk commands) use of the subsystems built on
// top of it: the chunk distribution maps and the PG layer. Each registers
// itself with DiskManager at start-up, before requests are served, and stays
// registered for the life of the process.
//
// Nothing is faked while one is missing: without a map source heartbeat and
// bootstrap answers list no maps (there are no pools), and without a PG layer
// there are no PGs to start or to find on a disk.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace dovex::orvo::store::qn {

// (pool id, (map version, pool version)) of every pool that has a chunk
// distribution map, in ascending pool id.
using CDMapVersionList = std::vector<std::pair<uint8_t, std::pair<uint64_t, uint64_t>>>;

// The chunk distribution map manager (CDMapMgt).
class CDMapVersionSource {
 public:
  virtual ~CDMapVersionSource() = default;
  // Appends one entry per pool that has a map. Update thread.
  virtual void ListCDMapVersion(CDMapVersionList* versions) = 0;
  // Serves every map again, its version unchanged, with the disks' sessions
  // as the disk manager holds them now: once the stored disk view is
  // loaded (the maps were loaded before it). Update thread.
  virtual void ServeDiskSessions() = 0;
};

// The PG registry (PGMgt).
class DiskPGLayer {
 public:
  virtual ~DiskPGLayer() = default;
  // Runs once the stored disk view has been loaded, as an update-thread task
  // of its own.
  virtual void DoActionAfterInit() = 0;
  // The PGs with a shard on the vdisk; null when it carries none. Update
  // thread.
  virtual const std::vector<uint32_t>* GetPGIdsByVDiskID(uint32_t vdisk_id) = 0;
  // Every vdisk that carries a shard, ascending. Update thread, or start-up
  // before the restart.
  virtual std::vector<uint32_t> VdisksWithShards() = 0;
};

}  // namespace dovex::orvo::store::qn
