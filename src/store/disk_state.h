// Liveness state of a data disk, and its conversion to and from the state the
// stored disk view records. The two enums are numbered differently and are
// converted by name, never by number.
#pragma once

#include <cstdint>
#include <string>

#include "master_etcd.pb.h"

namespace dovex::orvo::store::qn {

// The disk manager's in-memory state of one disk.
enum QNDiskState : int32_t {
  DiskInit = 0,
  DiskDown = 1,
  DiskDead = 2,
  DiskUp = 3,
  PersistingForDown = 4,
  PersistingForDead = 5,
  PersistingForUp = 6,
};

// "DiskInit", "DiskDown", "DiskDead", "DiskUp", "PersistingForDown",
// "PersistingForDead", "PersistingForUp"; "unkown" for any other value. The
// strings live for the whole process.
const std::string& ConvertDiskState(QNDiskState state);

// DiskUp -> UP, DiskDown -> DOWN, DiskDead -> DEAD. Every other state is never
// recorded in the view and gives INVALID (left off the wire).
::master_etcd::PDiskState ToPDiskState(QNDiskState state);

// UP -> DiskUp, DOWN -> DiskDown, DEAD -> DiskDead: stores the state and
// returns true. INVALID or a number the enum does not name: returns false and
// leaves `*state` unchanged.
bool FromPDiskState(::master_etcd::PDiskState stored, QNDiskState* state);

}  // namespace dovex::orvo::store::qn
