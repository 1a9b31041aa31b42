// The calculation: pool and topology totals, the pools' history steps and the
// cluster rates. The master divides nothing by time: rates are what the
// storage nodes report per disk, histories are differences of cumulative
// totals per step.

#include <limits>
#include <sstream>

#include "common/configs.h"
#include "orvo_log.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/statistics/counter_links.h"
#include "store/master/quarnel/statistics/counter_text.h"
#include "store/master/quarnel/statistics/quarnel_count.h"

namespace dovex::orvo::store::qn {
namespace {

// One history step of one counter: the growth since the last step (0 when
// the total went backwards, which a node's report can cause: a line within
// `lines`) in front, at most `keep` values.
void StepCounter(PoolCounter& counter, const std::string& log_name, size_t keep,
                 PeerLineLimit& lines) {
  if (counter.total < counter.total_last) {
    QN_LIMITED_LOG(lines, info) << " " << log_name << "_total_last=" << counter.total_last
                                << ", " << log_name << "_total=" << counter.total;
    counter.day.push_front(0);
  } else {
    counter.day.push_front(counter.total - counter.total_last);
  }
  counter.total_last = counter.total;
  while (counter.day.size() > keep) counter.day.pop_back();
}

// Steps counters [first, last] of the pool.
void StepCounters(PoolInfoCount* pool, size_t first, size_t last, PeerLineLimit& lines) {
  const size_t keep = MasterConfig::GetInstance().Get(&common::Configs::qn_counter_inccreate_num);
  // The product's log line names the last read bucket without "_rd".
  static const std::string kLastBucketLogName = "pool_num_iops_greater_1M";
  const auto& names = PoolCounterNames();
  for (size_t i = first; i <= last; ++i) {
    const std::string& log_name = i == kPoolCounterCnt - 1 ? kLastBucketLogName : names[i];
    StepCounter(pool->counters[i], log_name, keep, lines);
  }
}

// Sums of what the nodes report stop at the largest value their type holds,
// as a node may report any figure (2^64 - 1 among them): a figure an operator
// reads may be too large, never wrapped round to a small one.
template <class Sum, class Term>
void AddSaturating(Sum* sum, Term term) {
  if (__builtin_add_overflow(*sum, term, sum)) *sum = std::numeric_limits<Sum>::max();
}

template <class Sum>
Sum MultiplySaturating(Sum value, Sum factor) {
  Sum product = 0;
  return __builtin_mul_overflow(value, factor, &product) ? std::numeric_limits<Sum>::max()
                                                         : product;
}

// Adds one disk's rate and IOPS of one direction to the sums, when both are
// non-zero.
void AddPair(uint64_t rate, uint32_t iops, uint64_t* rate_sum, uint32_t* iops_sum) {
  if (rate == 0 || iops == 0) return;
  AddSaturating(rate_sum, rate);
  AddSaturating(iops_sum, iops);
}

}  // namespace

void QuarnelCounter::AddPgCountTotal(uint8_t pool_id, const PgCountMap& pgs, PoolInfoCount* pool) {
  std::string name;
  uint64_t version = 0;
  uint32_t factor = 1;
  if (pools_ == nullptr || !pools_->GetPoolSomeInfoByPoolId(pool_id, &name, &version, &factor)) {
    QN_LIMITED_LOG(missing_pool_lines_, info)
        << "pool is not exist: poolid = " << static_cast<unsigned>(pool_id);
    return;
  }
  uint64_t bytes = 0;
  std::array<uint64_t, kIoSizeBucketCnt> wr{};
  std::array<uint64_t, kIoSizeBucketCnt> rd{};
  size_t counted = 0;
  for (const auto& [pg_id, pg] : pgs) {
    // Once per kept record and pass, for as long as the record lives.
    if (pg.pool_version != version) {
      QN_LIMITED_LOG(stale_version_lines_, info)
          << "version is not consistent:  pool=" << name << ", pool_version=" << version
          << ", pg_version" << pg.pool_version;
      continue;
    }
    ++counted;
    AddSaturating(&bytes, pg.num_bytes_total);
    for (size_t b = 0; b < kIoSizeBucketCnt; ++b) {
      AddSaturating(&wr[b], pg.wr_num_iops_total[b]);
      AddSaturating(&rd[b], pg.rd_num_iops_total[b]);
    }
  }
  pool->pool_name = name;
  pool->counters[kPoolNumBytes].total = MultiplySaturating<uint64_t>(bytes, factor);
  uint64_t wr_sum = 0;
  uint64_t rd_sum = 0;
  for (size_t b = 0; b < kIoSizeBucketCnt; ++b) {
    pool->counters[kPoolWrFirstBucket + b].total = wr[b];
    pool->counters[kPoolRdFirstBucket + b].total = rd[b];
    AddSaturating(&wr_sum, wr[b]);
    AddSaturating(&rd_sum, rd[b]);
  }
  pool->counters[kPoolWrNumIops].total = wr_sum;
  pool->counters[kPoolRdNumIops].total = rd_sum;
  QN_LOG(debug) << "repeat add pg, poolid=" << static_cast<unsigned>(pool_id)
                << ", pg_num= " << counted;
}

void QuarnelCounter::AddDiskCountTotal(const DiskCountMap& disks, TopoInfoCount* topo) {
  TopoInfoCount sums;
  sums.disk_num = static_cast<uint32_t>(disks.size());
  // Wide enough for any number of disks: the mean of 64-bit lengths is exact.
  unsigned __int128 write_length = 0;
  unsigned __int128 read_length = 0;
  for (const auto& [disk_id, disk] : disks) {
    AddSaturating(&sums.topo_total_capacity, disk.total_capacity);
    AddSaturating(&sums.topo_used_capacity, disk.used_capacity);
    AddSaturating(&sums.topo_write_rate, disk.write.rate);
    AddSaturating(&sums.topo_write_iops, disk.write.iops);
    AddSaturating(&sums.topo_write_lat, disk.write.lat);
    AddSaturating(&sums.topo_read_rate, disk.read.rate);
    AddSaturating(&sums.topo_read_iops, disk.read.iops);
    AddSaturating(&sums.topo_read_lat, disk.read.lat);
    AddSaturating(&sums.topo_recov_write_rate, disk.recov_write.rate);
    AddSaturating(&sums.topo_recov_write_iops, disk.recov_write.iops);
    AddSaturating(&sums.topo_recov_read_rate, disk.recov_read.rate);
    AddSaturating(&sums.topo_recov_read_iops, disk.recov_read.iops);
    write_length += disk.write.op_length_avg;
    read_length += disk.read.op_length_avg;
  }
  if (sums.topo_used_capacity < sums.topo_total_capacity) {
    sums.topo_remain_capacity = sums.topo_total_capacity - sums.topo_used_capacity;
  }
  if (sums.disk_num != 0) {
    sums.topo_write_op_length_avg = static_cast<uint64_t>(write_length / sums.disk_num);
    sums.topo_read_op_length_avg = static_cast<uint64_t>(read_length / sums.disk_num);
  }
  *topo = sums;
}

void QuarnelCounter::CalculateCounter() {
  CalculatePoolCounter();
  CalculateTopoCounter();
}

void QuarnelCounter::CalculatePoolCounter() {
  for (const auto& [pool_id, pgs] : pg_counts_) {
    auto existing = pool_counts_.find(pool_id);
    if (existing != pool_counts_.end()) {
      AddPgCountTotal(pool_id, pgs, &existing->second);
      continue;
    }
    PoolInfoCount pool;
    AddPgCountTotal(pool_id, pgs, &pool);
    InitLastCounter(&pool);
    pool_counts_.emplace(pool_id, std::move(pool));
  }

  const CounterTime now = Now();
  const long step_s = MasterConfig::GetInstance().Get(&common::Configs::qn_counter_increment_s);
  for (auto& [pool_id, pool] : pool_counts_) {
    if (WholeSeconds(now) - WholeSeconds(pool.last_time) >= step_s) {
      CalculateIncremeteCount(&pool);
      pool.last_time = now;
    }
  }

  if (!print_debug_) return;
  for (const auto& [pool_id, pool] : pool_counts_) {
    std::ostringstream text;
    PrintPoolInfoCount(text, pool);
    QN_LOG(info) << "POOL_INFO: poolid = " << static_cast<unsigned>(pool_id) << ", "
                 << text.str();
  }
}

void QuarnelCounter::InitLastCounter(PoolInfoCount* pool) {
  pool->last_time = Now();
  for (PoolCounter& counter : pool->counters) counter.total_last = counter.total;
}

void QuarnelCounter::CalculateIncremeteCount(PoolInfoCount* pool) {
  StepCounters(pool, kPoolNumBytes, kPoolNumBytes, backwards_total_lines_);
  WriteIOPSIncremete(pool);
  ReadIOPSIncremete(pool);
}

void QuarnelCounter::WriteIOPSIncremete(PoolInfoCount* pool) {
  StepCounters(pool, kPoolWrNumIops, kPoolRdNumIops - 1, backwards_total_lines_);
}

void QuarnelCounter::ReadIOPSIncremete(PoolInfoCount* pool) {
  StepCounters(pool, kPoolRdNumIops, kPoolCounterCnt - 1, backwards_total_lines_);
}

void QuarnelCounter::CalculateTopoCounter() {
  for (const auto& [topo_id, disks] : disk_counts_) {
    AddDiskCountTotal(disks, &topo_counts_[topo_id]);
  }
  UpdateDiskStatus();
  if (!print_debug_) return;
  for (const auto& [topo_id, topo] : topo_counts_) {
    std::ostringstream text;
    text << topo;
    QN_LOG(info) << "TOPO_INFO: topoid = " << topo_id << ", " << text.str();
  }
}

void QuarnelCounter::CalculateClusterRate() {
  std::array<TrafficRates, kTrafficCnt> sums{};
  for (const auto& [topo_id, disks] : disk_counts_) {
    for (const auto& [disk_id, disk] : disks) {
      if (disk.status != "up") continue;
      const auto add = [&sums](Traffic kind, uint64_t wr, uint32_t wr_iops, uint64_t rd,
                               uint32_t rd_iops) {
        AddPair(wr, wr_iops, &sums[kind].write_rate, &sums[kind].write_iops);
        AddPair(rd, rd_iops, &sums[kind].read_rate, &sums[kind].read_iops);
      };
      add(kClientTraffic, disk.write.rate, disk.write.iops, disk.read.rate, disk.read.iops);
      add(kBackendTraffic, disk.backend_write.rate, disk.backend_write.iops,
          disk.backend_read.rate, disk.backend_read.iops);
      add(kVeldraTraffic, disk.veldra_write.rate, disk.veldra_write.iops, disk.veldra_read.rate,
          disk.veldra_read.iops);
      add(kRecoveryTraffic, disk.recov_write.rate, disk.recov_write.iops, disk.recov_read.rate,
          disk.recov_read.iops);
    }
  }
  for (size_t kind = 0; kind < kTrafficCnt; ++kind) {
    rates_[kind].write_rate.store(sums[kind].write_rate);
    rates_[kind].read_rate.store(sums[kind].read_rate);
    rates_[kind].write_iops.store(sums[kind].write_iops);
    rates_[kind].read_iops.store(sums[kind].read_iops);
  }
}

}  // namespace dovex::orvo::store::qn
