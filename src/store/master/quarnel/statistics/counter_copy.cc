/*
 * Turns reported protobuf messages into the in-memory statistics records, and resets a disk record
 * to zeros. Each copy overwrites the caller's record in place, field by field, with small helpers
 * converting the nested I/O and latency blocks. A disk copy can stop partway, leaving the previous
 * latency figures beside fresh capacities and rates. The code takes no lock and keeps no state
 * between calls, so the caller must make sure that nobody else uses the record meanwhile.
 */
#include "store/master/quarnel/statistics/counter_copy.h"

#include <string>
#include <utility>

#include "text/utf8_prefix.h"
#include "quarnel.pb.h"

namespace dovex::orvo::store::qn {
namespace {

// The message and the record name two figures differently: `bw` becomes `rate`, and `size` becomes
// `op_length_avg`.
IoFigures FromIOStat(const ::store::IOStat& stat) {
  IoFigures figures;
  figures.rate = stat.bw();
  figures.iops = stat.iops();
  figures.lat = stat.lat();
  figures.op_length_avg = stat.size();
  return figures;
}

// The values are matched to LatencySet's members by position alone. Reordering that struct without
// this list would file a latency under the wrong name.
LatencySet FromPxx(const ::store::DiskPxxCount& pxx) {
  return {pxx.cs_wait_in_msgq_lat(), pxx.cs_process_write_lat(), pxx.cs_write_disk_lat(),
          pxx.cs_process_read_lat(), pxx.cs_read_disk_lat(),     pxx.cs_reply_lat(),
          pxx.cs_write_lat(),        pxx.cs_read_lat()};
}

// Presence has to be asked for explicitly, because reading an absent sub-message gives zeros that
// look like measured ones. A report with six of the seven sets, say without `max_info`, counts as
// incomplete.
bool HasAllLatencySets(const ::store::DiskInfoCount& m) {
  return m.has_p9999_info() && m.has_p999_info() && m.has_p99_info() && m.has_p90_info() &&
         m.has_p50_info() && m.has_avg_info() && m.has_max_info();
}

}  // namespace

void CopyPgCountInfo(const ::store::PGInfoCount& m, PgInfoCount* record, CounterTime now) {
  record->update_time = now;
  record->pool_version = m.pool_version();
  record->num_bytes_total = m.num_bytes_total();
  // Slots run from the smallest I/O size to the largest: slot 0 is 4k, slot 8 is 1m and slot 9 is
  // everything above. The read list below uses the same order, so one index means the same size in
  // both.
  record->wr_num_iops_total = {
      m.wr_num_iops_4k_total(),   m.wr_num_iops_8k_total(),   m.wr_num_iops_16k_total(),
      m.wr_num_iops_32k_total(),  m.wr_num_iops_64k_total(),  m.wr_num_iops_128k_total(),
      m.wr_num_iops_256k_total(), m.wr_num_iops_512k_total(), m.wr_num_iops_1m_total(),
      m.wr_num_iops_greater_1m_total()};
  record->rd_num_iops_total = {
      m.rd_num_iops_4k_total(),   m.rd_num_iops_8k_total(),   m.rd_num_iops_16k_total(),
      m.rd_num_iops_32k_total(),  m.rd_num_iops_64k_total(),  m.rd_num_iops_128k_total(),
      m.rd_num_iops_256k_total(), m.rd_num_iops_512k_total(), m.rd_num_iops_1m_total(),
      m.rd_num_iops_greater_1m_total()};
}

void CopyDiskCountInfo(const ::store::DiskInfoCount& m, DiskInfoCount* record, CounterTime now) {
  record->update_time = now;
  record->total_capacity = m.total_capacity();
  record->used_capacity = m.used_capacity();
  record->cpu_rate = m.cpu_rate();
  record->write = {m.write_rate(), m.write_iops(), m.write_lat(), m.write_op_length_avg()};
  record->read = {m.read_rate(), m.read_iops(), m.read_lat(), m.read_op_length_avg()};
  // Recovery traffic is reported with a rate and IOPS only, so no latency or mean length is filled
  // from the message.
  record->recov_write = {m.recov_write_rate(), m.recov_write_iops()};
  record->recov_read = {m.recov_read_rate(), m.recov_read_iops()};
  // When the block is absent, protobuf returns its default instance, so no presence check is
  // needed and old figures do not linger.
  record->veldra_write = FromIOStat(m.veldra_write());
  record->veldra_read = FromIOStat(m.veldra_read());
  record->backend_write = FromIOStat(m.backend_write());
  record->backend_read = FromIOStat(m.backend_read());

  // A report without the full set of percentiles keeps the last full one.
  if (!HasAllLatencySets(m)) return;
  // Order of the sets: p9999, p999, p99, p90, p50, average, maximum. `small_lat` below must follow
  // the same order.
  record->cs_lat = {FromPxx(m.p9999_info()), FromPxx(m.p999_info()), FromPxx(m.p99_info()),
                    FromPxx(m.p90_info()),   FromPxx(m.p50_info()),  FromPxx(m.avg_info()),
                    FromPxx(m.max_info())};
  // Stored only after the completeness check, so the threshold changes together with the latency
  // sets it belongs to.
  record->small_threshold = m.small_threshold();
  if (m.small_threshold() == 0) {
    record->small_lat = {};
    return;
  }
  // The small-I/O sets are not checked for presence: one missing from a report with a non-zero
  // threshold is stored as zeros.
  record->small_lat = {FromPxx(m.small_p9999_info()), FromPxx(m.small_p999_info()),
                       FromPxx(m.small_p99_info()),   FromPxx(m.small_p90_info()),
                       FromPxx(m.small_p50_info()),   FromPxx(m.small_avg_info()),
                       FromPxx(m.small_max_info())};
}

size_t CopySmartCountInfo(const ::store::DiskSmartInfo& m, DiskSmartInfoCount* record,
                          size_t max_text_bytes) {
  size_t cut = 0;
  // Every text field goes through this lambda, which counts shortened texts, not lost bytes: two
  // overlong fields add 2 to `cut`. A text of exactly `max_text_bytes` is kept whole. With a limit
  // of 4, "abc" followed by a three-byte character becomes "abc", since the whole character would
  // need 6 bytes.
  const auto text = [max_text_bytes, &cut](const std::string& value) {
    if (value.size() <= max_text_bytes) return value;
    ++cut;
    return std::string(text::Utf8Prefix(value, max_text_bytes));
  };
  const ::store::DiskSmartLog& log = m.smart_log();
  record->diskid = m.diskid();
  record->serial_number = text(m.serial_number());
  record->critical_warning = log.critical_warning();
  record->temperature = log.temperature();
  record->avail_spare = log.avail_spare();
  record->spare_thresh = log.spare_thresh();
  record->percent_used = log.percent_used();
  record->warning_temp_time = log.warning_temp_time();
  record->critical_comp_time = log.critical_comp_time();
  record->thm_temp1_trans_count = log.thm_temp1_trans_count();
  record->thm_temp2_trans_count = log.thm_temp2_trans_count();
  record->thm_temp1_total_time = log.thm_temp1_total_time();
  record->thm_temp2_total_time = log.thm_temp2_total_time();
  // Sensors are numbered from 1 in the message but stored from slot 0, so sensor 8 lands in slot
  // 7.
  record->temp_sensor = {log.temp_sensor_1(), log.temp_sensor_2(), log.temp_sensor_3(),
                         log.temp_sensor_4(), log.temp_sensor_5(), log.temp_sensor_6(),
                         log.temp_sensor_7(), log.temp_sensor_8()};
  record->data_units_read = text(log.data_units_read());
  record->data_units_written = text(log.data_units_written());
  record->host_reads = text(log.host_reads());
  record->host_writes = text(log.host_writes());
  record->ctrl_busy_time = text(log.ctrl_busy_time());
  record->power_cycles = text(log.power_cycles());
  record->power_on_hours = text(log.power_on_hours());
  record->unsafe_shutdowns = text(log.unsafe_shutdowns());
  record->media_errors = text(log.media_errors());
  record->num_err_log_entries = text(log.num_err_log_entries());
  return cut;
}

// Starts from a fresh record and carries over only what must survive, so a field later added to
// DiskInfoCount is reset too unless it is also copied here.
void ZeroDiskInfo(DiskInfoCount* record) {
  DiskInfoCount zeroed;
  zeroed.update_time = record->update_time;
  // Moving is enough, since the old record is overwritten as a whole just below.
  zeroed.status = std::move(record->status);
  zeroed.total_capacity = record->total_capacity;
  zeroed.used_capacity = record->used_capacity;
  *record = std::move(zeroed);
}

}  // namespace dovex::orvo::store::qn
