// How reported messages become statistics records, and how a disk record is
// cleared when its disk stops reporting.
#pragma once

#include <cstddef>

#include "store/master/quarnel/statistics/counter_records.h"

namespace store {
class DiskInfoCount;
class DiskSmartInfo;
class PGInfoCount;
}  // namespace store

namespace dovex::orvo::store::qn {

// Every counter of the message into *record, stamped `now`. The PG id is not
// kept (it is the record's key).
void CopyPgCountInfo(const ::store::PGInfoCount& message, PgInfoCount* record, CounterTime now);

// The disk's figures into *record, stamped `now`; `status` is left alone.
// Capacities, CPU, the client, recovery, stream file system and backend
// figures are always replaced (an absent block gives zeros). The latency sets
// and small_threshold are replaced only when the report carries all seven
// all-IO sets (p9999 to max); the small-IO sets then come from the report when
// small_threshold is not 0 and are zeroed when it is 0.
void CopyDiskCountInfo(const ::store::DiskInfoCount& message, DiskInfoCount* record,
                       CounterTime now);

// diskid and serial_number, then every SMART log value under its name (an
// absent log gives zeros and empty texts), each text cut to its longest
// prefix of whole UTF-8 characters within `max_text_bytes` bytes (the console
// answers in protobuf strings, which must stay UTF-8); returns how many were
// cut. The time stamps are the caller's.
size_t CopySmartCountInfo(const ::store::DiskSmartInfo& message, DiskSmartInfoCount* record,
                          size_t max_text_bytes);

// Zeroes every measured figure of the disk: CPU, rates, IOPS, latencies,
// mean lengths, small_threshold and the latency sets. Keeps update_time,
// status and both capacities.
void ZeroDiskInfo(DiskInfoCount* record);

}  // namespace dovex::orvo::store::qn
