/*
 * Works out an event's pool and formats the event for logs, both picking the fields to read by the
 * event's kind, since one word means different things in different kinds.
 */
#include "store/master/quarnel/pg_management/qn_event.h"

#include <ostream>

#include "store/master/quarnel/pg_management/pg_type.h"

namespace dovex::orvo::store::qn {

uint8_t QNEventType::pool_id() const {
  switch (event_type) {
    case kPGEvent:
    case kShardEvent: return GetPoolIdByPGId(pg_id);
    case kPoolMapEvent: return static_cast<uint8_t>(event & 0xFF);
    default: return 0;
  }
}

std::ostream& operator<<(std::ostream& os, const QNEventType& e) {
  os << std::dec << "Quarnel Event(event_type: " << e.event_type << ", ";
  switch (e.event_type) {
    case kPGEvent:
      // A PG event carries its machine number in vdisk_id, and its own fsm_idx is 0, so vdisk_id
      // is printed under that label.
      os << "event: " << e.event << ", pg_id: " << PGIDFormatter(e.pg_id)
         << ", fsm_idx: " << e.vdisk_id;
      break;
    case kShardEvent:
      os << "shard event: " << e.event << ", pg_id: " << PGIDFormatter(e.pg_id)
         << ", vdisk_id: " << e.vdisk_id << ", fsm_idx: " << e.fsm_idx;
      break;
    case kPoolMapEvent:
      os << "pool_id:" << unsigned{e.pool_id()};
      break;
    default:
      break;
  }
  return os << ").";
}

}  // namespace dovex::orvo::store::qn
