/*
 * Writes the statistics records as labelled lines of text. The disk, topology and SMART printers
 * walk field tables whose entries pair a label with a member pointer, while the pool and PG
 * printers index name arrays in step with counter arrays. Table order is therefore line order, and
 * a reordered table changes the dump. The record is only read, and the stream is returned for
 * chaining.
 */
#include "store/master/quarnel/statistics/counter_text.h"

#include <ostream>

#include "common/peer_text.h"
#include "store/master/quarnel/statistics/counter_fields.h"

namespace dovex::orvo::store::qn {
namespace {

// Two lines of one traffic direction: rate and IOPS, latency and mean length.
void PrintIoFigures(std::ostream& os, const DiskIoField& io, const DiskInfoCount& disk) {
  const IoFigures& f = disk.*io.field;
  const std::string p = io.prefix;
  os << p << "rate=" << f.rate << ", " << p << "iops=" << f.iops << "\n";
  os << p << "lat=" << f.lat << ", " << p << "op_length_avg=" << f.op_length_avg << "\n";
}

void PrintRateIops(std::ostream& os, const char* prefix, const RateIops& r) {
  os << prefix << "rate=" << r.rate << ", " << prefix << "iops=" << r.iops << "\n";
}

// The text form's label of one latency value; one of them has always been
// printed with a stray "cs" in front.
std::string LatencyLabel(bool small, size_t set, size_t value) {
  const std::string name = LatencyName(small, set, value);
  // Of the 2 * 7 * 8 = 112 latency labels, only the small-IO p90 write_lat gets the prefix.
  if (name == "small_p90_write_lat") return "cs" + name;
  return name;
}

void PrintLatencySets(std::ostream& os, bool small, const LatencySets& sets) {
  for (size_t set = 0; set < kLatencySetCnt; ++set) {
    for (size_t value = 0; value < kLatencyValueCnt; ++value) {
      os << LatencyLabel(small, set, value) << "=" << sets[set][value] << "\n";
    }
  }
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const DiskInfoCount& disk) {
  os << "status=" << disk.status << "\n";
  os << "cpu_rate=" << disk.cpu_rate << "\n";
  os << "total_capacity=" << disk.total_capacity << ", used_capacity=" << disk.used_capacity
     << "\n";
  // Client writes and reads, recovery, then the stream file system and the
  // backend.
  PrintIoFigures(os, kDiskIoFields[0], disk);
  PrintIoFigures(os, kDiskIoFields[1], disk);
  PrintRateIops(os, "recov_write_", disk.recov_write);
  PrintRateIops(os, "recov_read_", disk.recov_read);
  // Entries 0 and 1 are already out, ahead of the recovery lines, so the loop starts at 2;
  // inserting a table entry before them would shift which figures precede recovery.
  for (size_t i = 2; i < kDiskIoFields.size(); ++i) PrintIoFigures(os, kDiskIoFields[i], disk);
  os << "small_threshold=" << disk.small_threshold << "\n";
  PrintLatencySets(os, false, disk.cs_lat);
  PrintLatencySets(os, true, disk.small_lat);
  return os;
}

std::ostream& operator<<(std::ostream& os, const TopoInfoCount& topo) {
  os << "disk_num=" << topo.disk_num << "\n";
  for (const TopoField& f : kTopoFields) os << f.name << "=" << topo.*f.field << "\n";
  return os;
}

std::ostream& operator<<(std::ostream& os, const DiskSmartInfoCount& smart) {
  // No line feed is added, as the stored text carries its own. A record whose update_time is still
  // empty would run into the diskid line.
  os << "update_time = " << smart.update_time;
  os << "diskid = " << smart.diskid << "\n";
  // Texts a storage node supplied pass through PeerText, here and in the counter loop below;
  // update_time is formed by the master and does not.
  os << "serial_number = " << common::PeerText{smart.serial_number} << "\n";
  for (const SmartNumberField& f : kSmartHealthFields) {
    // The temperature's label has always lacked the blank after "=".
    const std::string label =
        f.field == &DiskSmartInfoCount::temperature ? "temperature =" : std::string(f.name) + " = ";
    os << label << smart.*f.field << "\n";
  }
  for (size_t i = 0; i < kTempSensorCnt; ++i) {
    // A sensor at 0 or below gets no line, and labels count from 1: index 1 holding 30 prints
    // temp_sensor_2 = 30.
    if (smart.temp_sensor[i] > 0) {
      os << "temp_sensor_" << i + 1 << " = " << smart.temp_sensor[i] << "\n";
    }
  }
  for (const SmartNumberField& f : kSmartThermalFields) {
    os << f.name << " = " << smart.*f.field << "\n";
  }
  for (const SmartTextField& f : kSmartCounterFields) {
    os << f.name << " = " << common::PeerText{smart.*f.field} << "\n";
  }
  return os;
}

std::ostream& PrintPoolInfoCount(std::ostream& os, const PoolInfoCount& pool) {
  const auto& names = PoolCounterNames();
  os << "pool_name = " << pool.pool_name << "\n";
  for (size_t i = 0; i < kPoolCounterCnt; ++i) {
    os << names[i] << "_total=" << pool.counters[i].total << ", " << names[i]
       << "_total_last=" << pool.counters[i].total_last << "\n";
  }
  // The histories follow in a second pass, after all totals. An empty history still prints its
  // label line, so the record has 1 + 23 + 23 = 47 lines at any age.
  for (size_t i = 0; i < kPoolCounterCnt; ++i) {
    os << names[i] << "_day list: ";
    for (uint64_t value : pool.counters[i].day) os << value << " ";
    os << "\n";
  }
  return os;
}

std::ostream& PrintPgInfoCount(std::ostream& os, const PgInfoCount& pg) {
  os << "pool_version=" << pg.pool_version << "\n";
  os << "pg_num_bytes_total=" << pg.num_bytes_total << "\n";
  // Write buckets all come before read buckets, giving 2 + 10 + 10 = 22 lines.
  for (size_t b = 0; b < kIoSizeBucketCnt; ++b) {
    os << "pg_wr_num_iops_" << kIoSizeBucketNames[b] << "_total=" << pg.wr_num_iops_total[b]
       << "\n";
  }
  for (size_t b = 0; b < kIoSizeBucketCnt; ++b) {
    os << "pg_rd_num_iops_" << kIoSizeBucketNames[b] << "_total=" << pg.rd_num_iops_total[b]
       << "\n";
  }
  return os;
}

}  // namespace dovex::orvo::store::qn
