/*
 * Gives disk states their text and converts them to and from the stored enum; only up, down and
 * dead survive the round trip, since the other states become INVALID, which FromPDiskState
 * refuses.
 */
#include "store/disk_state.h"

#include <iterator>

namespace dovex::orvo::store::qn {

const std::string& ConvertDiskState(QNDiskState state) {
  // Index = state value.
  static const std::string kTexts[] = {"DiskInit",          "DiskDown",          "DiskDead",
                                       "DiskUp",            "PersistingForDown", "PersistingForDead",
                                       "PersistingForUp"};
  static const std::string kUnknown = "unkown";
  const int index = static_cast<int>(state);
  // The enum can hold any int32_t, so both ends are tested: 6 gives the last text, 7 and -1 give
  // kUnknown.
  return index >= 0 && index < static_cast<int>(std::size(kTexts)) ? kTexts[index] : kUnknown;
}

::master_etcd::PDiskState ToPDiskState(QNDiskState state) {
  switch (state) {
    case DiskUp:
      return ::master_etcd::UP;
    case DiskDown:
      return ::master_etcd::DOWN;
    case DiskDead:
      return ::master_etcd::DEAD;
    // DiskInit and the Persisting states end here, as would a new state without a case.
    default:
      return ::master_etcd::INVALID;
  }
}

bool FromPDiskState(::master_etcd::PDiskState stored, QNDiskState* state) {
  switch (stored) {
    case ::master_etcd::UP:
      *state = DiskUp;
      return true;
    case ::master_etcd::DOWN:
      *state = DiskDown;
      return true;
    case ::master_etcd::DEAD:
      *state = DiskDead;
      return true;
    default:
      return false;
  }
}

}  // namespace dovex::orvo::store::qn
