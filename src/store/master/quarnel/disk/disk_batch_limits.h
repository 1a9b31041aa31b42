// What one storage node's batch may carry, and the refusals the batch
// handlers share. A node holds a few hundred vdisks at most (an enclosure of
// about a hundred drives, a few vdisks each); a batch larger than any node
// sends is refused whole, each entry with OversizedBatchReason, and nothing
// of it is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dovex::orvo::store::qn {

// Entries of one registration, heartbeat or bootstrap batch, and vdisks of
// one down check: several times the largest node.
inline constexpr size_t kMaxBatchEntries = 4096;

// Entries past which an oversized batch fails as a call, its reason in the
// error text, rather than with the reason on each entry: a refusal per entry
// costs a hundred bytes of answer for every two bytes of request.
inline constexpr size_t kMaxEntriesRefusedOneByOne = 8 * kMaxBatchEntries;

// Entries of a registration or bootstrap batch worked in one task of the
// update thread at most (each slice also ends at the thread's task budget).
inline constexpr int kEntriesPerSlice = 1024;

// New vdisks that one heartbeat batch may register through its disks'
// registration records (each costs a store write on the update thread); the
// others are registered by the node's next heartbeats, or by its
// registration batch.
inline constexpr size_t kMaxHeartbeatRegistrations = 8;

// The reason each entry of a batch of `entries` entries is refused with.
inline std::string OversizedBatchReason(size_t entries) {
  return "the batch carries " + std::to_string(entries) + " entries, more than the " +
         std::to_string(kMaxBatchEntries) + " one call may carry: send them in smaller batches";
}

// The answer to a disk id no disk may have.
inline std::string InvalidDiskId(uint64_t disk_id) {
  if (disk_id > UINT32_MAX) return "Disk ID " + std::to_string(disk_id) + " is above 4294967295";
  return "Disk ID " + std::to_string(disk_id) + " is no valid disk id";
}

}  // namespace dovex::orvo::store::qn
