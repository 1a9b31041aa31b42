// One queued PG, shard or pool-map event: six 32-bit words, always copied by
// value. The meaning of words 2, 4, 5 and 6 follows the kind in word 1:
//
//   word            PG event (1)          shard event (2)       pool-map event (0)
//   event           PG machine's event    shard machine's event pool id in the low byte
//   pg_id           PG id                 PG id of the shard    0
//   vdisk_id        machine number 3..6   vdisk of the shard    0
//   fsm_idx         0                     shard machine 0..2    0
//   source_vdisk    see below             0                     0
//
// A PG event that a vdisk's condition raised (down, up, dead) names that
// vdisk in source_vdisk, so that it is dropped once the PG has no shard on
// the vdisk any more, as the vdisk's shard event is; any other PG event
// holds 0 there. Machine numbers are those of QNEventMachine
// (pg_fsm_types.h).
#pragma once

#include <cstdint>
#include <iosfwd>

namespace dovex::orvo::store::qn {

enum QNEventKind : int32_t {
  kPoolMapEvent = 0,
  kPGEvent = 1,
  kShardEvent = 2,
  kNoEvent = 3,  // a record made without values
};

struct QNEventType {
  int32_t event_type = kNoEvent;
  int32_t event = 0;
  uint32_t pg_id = 0;
  uint32_t vdisk_id = 0;  // a PG event's machine number, a shard event's vdisk
  int32_t fsm_idx = 0;    // a shard event's shard machine
  uint32_t source_vdisk = 0;  // a PG event's vdisk whose condition raised it

  static QNEventType PGEvent(uint32_t pg_id, int32_t machine, int32_t event,
                             uint32_t source_vdisk = 0) {
    return QNEventType{kPGEvent, event, pg_id, static_cast<uint32_t>(machine), 0, source_vdisk};
  }
  static QNEventType ShardEvent(uint32_t pg_id, uint32_t vdisk_id, int32_t shard_machine,
                                int32_t event) {
    return QNEventType{kShardEvent, event, pg_id, vdisk_id, shard_machine, 0};
  }
  static QNEventType PoolMapEvent(uint8_t pool_id) {
    return QNEventType{kPoolMapEvent, pool_id, 0, 0, 0, 0};
  }

  bool operator==(const QNEventType& other) const {
    return event_type == other.event_type && event == other.event && pg_id == other.pg_id &&
           vdisk_id == other.vdisk_id && fsm_idx == other.fsm_idx &&
           source_vdisk == other.source_vdisk;
  }

  // The pool the event concerns: the PG id's top byte for PG and shard
  // events, the low byte of `event` for a pool-map event; 0 for another kind.
  uint8_t pool_id() const;
};

// "Quarnel Event(event_type: 1, event: 5, pg_id: 2.3, fsm_idx: 4)." for a PG
// event; "Quarnel Event(event_type: 2, shard event: 1, pg_id: 2.3, vdisk_id:
// 9, fsm_idx: 0)." for a shard event; "Quarnel Event(event_type: 0,
// pool_id:3)." for a pool-map event; "Quarnel Event(event_type: 7, )." for
// any other kind.
std::ostream& operator<<(std::ostream& os, const QNEventType& event);

}  // namespace dovex::orvo::store::qn
