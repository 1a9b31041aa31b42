/*
 * Builds the vdisk lists by writing shards into position slots in two passes: the init set first,
 * then the recovery or migration set, whose matching shards replace the init vdisk at the same
 * position. The order of the passes therefore decides which vdisk is sent. A list leaves either as
 * its filled slots or whole, with zeros.
 */
#include "store/shard_slots.h"

#include "store/stored_fsm_states.h"

namespace dovex::orvo::store::qn {
namespace {

// `pred` must fit the set it is given, as state numbers overlap: 3 is ISS_UPIG for an init shard
// but RSS_UPRD for a recovery shard. Put's refusal is ignored, which drops shards with a position
// out of range.
template <typename Pred>
void PutMatching(ShardSlots* slots, const std::vector<ShardSlotSource>& shards, Pred pred) {
  for (const ShardSlotSource& shard : shards) {
    if (pred(shard.state)) slots->Put(shard.shard_pos, shard.vdisk_id);
  }
}

bool IsRecovered(uint32_t state) { return state == kRecoveryShardUpRecovered; }

}  // namespace

bool ShardSlots::Put(uint32_t shard_pos, uint32_t vdisk_id) {
  if (shard_pos >= slots_.size()) return false;
  slots_[shard_pos] = vdisk_id;
  return true;
}

std::vector<uint32_t> ShardSlots::Filled() const {
  std::vector<uint32_t> filled;
  for (uint32_t vdisk_id : slots_) {
    // Dropping the zeros closes the gaps, so an index in the result is no longer a shard position.
    if (vdisk_id != 0) filled.push_back(vdisk_id);
  }
  return filled;
}

std::vector<uint32_t> SealAuthDiskSet(const std::vector<ShardSlotSource>& init_set,
                                      const std::vector<ShardSlotSource>& recovery_set,
                                      bool force_seal) {
  ShardSlots slots(init_set.size());
  PutMatching(&slots, init_set, [force_seal](uint32_t state) {
    if (IsAuthorityInitShardState(state)) return true;
    return force_seal && (state == kInitShardUpIgnored || state == kInitShardUpCheck);
  });
  // Take init vdisks 11, 12, 13 at positions 0 to 2 in states 0, 3, 4. Unforced, the slots are 11,
  // 0, 13 and the result is {11, 13}; forced, it is {11, 12, 13}. A recovered vdisk 21 at position
  // 1 makes it {11, 21, 13} either way.
  PutMatching(&slots, recovery_set, IsRecovered);
  return slots.Filled();
}

std::vector<uint32_t> RecoverySourceDisks(const std::vector<ShardSlotSource>& init_set,
                                          const std::vector<ShardSlotSource>& recovery_set) {
  ShardSlots slots(init_set.size());
  // Narrower than the seal list: ISS_UPED shards are authoritative too, but do not serve as a
  // source here.
  PutMatching(&slots, init_set, [](uint32_t state) { return state == kInitShardUpSealed; });
  PutMatching(&slots, recovery_set, IsRecovered);
  return slots.Filled();
}

std::vector<uint32_t> FastCheckPGDisks(const std::vector<ShardSlotSource>& init_set,
                                       const std::vector<ShardSlotSource>& check_set,
                                       FastCheckKind kind) {
  ShardSlots slots(init_set.size());
  PutMatching(&slots, init_set, [](uint32_t) { return true; });
  const uint32_t wanted =
      kind == FastCheckKind::kMigrationCheck ? kMigrationShardUpComplete : kRecoveryShardUpRecovered;
  PutMatching(&slots, check_set, [wanted](uint32_t state) { return state == wanted; });
  // Zeros are kept so that index i of the list still means shard position i.
  return slots.All();
}

}  // namespace dovex::orvo::store::qn
