// The vdisk lists of the agent commands, built position by position: one slot
// per shard position of the PG (as many as its init set has shards), each
// holding the vdisk id written last into it, or 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dovex::orvo::store::qn {

// One shard as the builders need it. `state` is the state number of the
// machine of the set the shard belongs to (init, recovery or migration shard
// machine).
struct ShardSlotSource {
  uint32_t vdisk_id = 0;
  uint32_t shard_pos = 0;
  uint32_t state = 0;
};

class ShardSlots {
 public:
  explicit ShardSlots(size_t slot_count) : slots_(slot_count, 0) {}

  // Writes `vdisk_id` into the slot of `shard_pos`, replacing what stood
  // there. A position at or beyond the slot count is refused: returns false
  // and writes nothing.
  bool Put(uint32_t shard_pos, uint32_t vdisk_id);

  // Every slot in position order; a position nobody wrote reads 0.
  const std::vector<uint32_t>& All() const { return slots_; }

  // The non-zero slots in position order.
  std::vector<uint32_t> Filled() const;

 private:
  std::vector<uint32_t> slots_;
};

// In the builders below the slot count is init_set.size(), and a shard whose
// position is not below it is left out.

// `auth_disk_set` of a seal request: init shards in ISS_UPED or ISS_UPSL (for a
// force seal also ISS_UPIG and ISS_UPCK) fill their slots, then recovery
// shards in RSS_UPRD overwrite theirs; the filled slots are sent.
std::vector<uint32_t> SealAuthDiskSet(const std::vector<ShardSlotSource>& init_set,
                                      const std::vector<ShardSlotSource>& recovery_set,
                                      bool force_seal);

// `src_disk` of a recovery request: init shards in ISS_UPSL, then recovery
// shards in RSS_UPRD; the filled slots are sent.
std::vector<uint32_t> RecoverySourceDisks(const std::vector<ShardSlotSource>& init_set,
                                          const std::vector<ShardSlotSource>& recovery_set);

enum class FastCheckKind {
  kMigrationCheck,  // second set: migration shards in MSS_UPCMP
  kRecoverCheck,    // second set: recovery shards in RSS_UPRD
};

// `pg_disks` of a fast-check request: every init shard, whatever its state,
// then the qualifying shards of `check_set` (the migration or the recovery
// set, by `kind`); every slot is sent, 0 for an empty position.
std::vector<uint32_t> FastCheckPGDisks(const std::vector<ShardSlotSource>& init_set,
                                       const std::vector<ShardSlotSource>& check_set,
                                       FastCheckKind kind);

}  // namespace dovex::orvo::store::qn
