#pragma once

// A statistics store as the leader runs it, over a topology world (manual
// timer, inline update thread, fake disk manager), with its own manual timer
// and an inline statistics pool, pools the test declares, options set per
// test, and console calls answered in place.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/stubs/callback.h>
#include <gtest/gtest.h>

#include "disk_latency_sets.h"
#include "inline_update_runner.h"
#include "log_test_support.h"
#include "manual_timer.h"
#include "orvoconsole.pb.h"
#include "quarnel.pb.h"
#include "store/master/common/master_conf.h"
#include "store/master/quarnel/env/rpc_context.h"
#include "store/master/quarnel/statistics/counter_links.h"
#include "store/master/quarnel/statistics/quarnel_count.h"
#include "topology_test_support.h"

namespace dovex::orvo::store::qn::testing {

// Options changed for one test and put back after it.
class ScopedOptions {
 public:
  ScopedOptions() = default;
  ~ScopedOptions() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      std::string error;
      MasterConfig::GetInstance().ConfigSetValue(it->first, it->second, &error);
    }
  }
  ScopedOptions(const ScopedOptions&) = delete;
  ScopedOptions& operator=(const ScopedOptions&) = delete;

  void Set(const std::string& key, const std::string& value) {
    std::string old, error;
    ASSERT_TRUE(MasterConfig::GetInstance().ConfigGetValue(key, &old)) << key;
    saved_.emplace_back(key, old);
    ASSERT_TRUE(MasterConfig::GetInstance().ConfigSetValue(key, value, &error)) << error;
  }
  // A value that the option's range refuses by name, as only code can set it.
  template <class T>
  void SetUnchecked(const std::string& key, T common::Configs::*member, T value) {
    std::string old;
    ASSERT_TRUE(MasterConfig::GetInstance().ConfigGetValue(key, &old)) << key;
    saved_.emplace_back(key, old);
    MasterConfig::GetInstance().Set(member, value);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The pools as the pool manager would answer for them.
class FakePools : public PoolInfoSource {
 public:
  struct Pool {
    std::string name;
    uint64_t version = 1;
    uint32_t factor = 1;
    uint32_t pg_count = 64;  // PGs 0 to 63
  };
  bool GetPoolSomeInfoByPoolId(uint8_t pool_id, std::string* name, uint64_t* version,
                               uint32_t* factor) override {
    auto it = pools.find(pool_id);
    if (it == pools.end()) return false;
    *name = it->second.name;
    *version = it->second.version;
    *factor = it->second.factor;
    return true;
  }
  bool GetAvailPgCnt(uint8_t pool_id, uint32_t* count) override {
    auto it = pools.find(pool_id);
    if (it == pools.end()) return false;
    *count = it->second.pg_count;
    return true;
  }
  std::map<uint8_t, Pool> pools;
};

// The captured records whose message holds `text`.
inline size_t CountLines(dovex::orvo::testing::LogCapture& capture, const std::string& text) {
  size_t lines = 0;
  for (const auto& record : capture.Records()) {
    if (record.message.find(text) != std::string::npos) ++lines;
  }
  return lines;
}

// A closure that counts its runs.
class CountingDone : public google::protobuf::Closure {
 public:
  void Run() override { ++runs; }
  int runs = 0;
};

// One console call answered by a dump: its result and how often it was
// completed.
class DumpCall {
 public:
  DumpCall() {
    ctx_ = std::make_shared<RpcContext>(&request_, &response_, &done_,
                                        [](std::shared_ptr<RpcContext> ctx) { ctx->done->Run(); });
  }
  const std::shared_ptr<RpcContext>& ctx() const { return ctx_; }
  const std::string& result() const { return response_.result(); }
  int completions() const { return done_.runs; }

 private:
  ::console::CommandRequest request_;
  ::console::CommandResponse response_;
  CountingDone done_;
  std::shared_ptr<RpcContext> ctx_;
};

// Runs `dump` with a fresh call; the answer, or a note when the call was not
// completed exactly once.
template <class Dump>
std::string Answer(Dump&& dump) {
  DumpCall call;
  dump(call.ctx());
  if (call.completions() != 1) return "<completed " + std::to_string(call.completions()) + " times>";
  return call.result();
}

// Report pieces, as a storage node fills them.
inline ::store::PGInfoCount PgReport(uint32_t pg_id, uint64_t pool_version, uint64_t bytes,
                                     uint64_t wr_4k = 0, uint64_t rd_1m = 0) {
  ::store::PGInfoCount pg;
  pg.set_pgid(pg_id);
  pg.set_pool_version(pool_version);
  pg.set_num_bytes_total(bytes);
  pg.set_wr_num_iops_4k_total(wr_4k);
  pg.set_rd_num_iops_1m_total(rd_1m);
  return pg;
}

inline ::store::DiskInfoCount DiskReport(uint32_t disk_id, uint64_t total = 0, uint64_t used = 0) {
  ::store::DiskInfoCount disk;
  disk.set_diskid(disk_id);
  disk.set_total_capacity(total);
  disk.set_used_capacity(used);
  return disk;
}

// Every one of the fourteen latency sets, each value `base` + its index.
inline void SetAllLatencySets(::store::DiskInfoCount* disk, uint64_t base) {
  for (::store::DiskPxxCount* pxx : ::dovex::orvo::testing::LatencySets(disk)) {
    pxx->set_cs_wait_in_msgq_lat(base);
    pxx->set_cs_read_lat(base + 7);
  }
}

inline ::store::DiskSmartInfo SmartReport(uint32_t disk_id, const std::string& serial) {
  ::store::DiskSmartInfo smart;
  smart.set_diskid(disk_id);
  smart.set_serial_number(serial);
  return smart;
}

// The statistics of a leader whose topology has one root with one host.
class CounterWorld {
 public:
  CounterWorld()
      : counter(QuarnelCounter::Setup{&topology.update, &topology.wrapper, &timer, &pool}) {
    counter.SetPoolSource(&pools);
    root = topology.AddRoot("r1", kBucketHost);
    host = topology.AddHost("h1", root, kBucketRoot);
  }

  // A disk IN under the world's host (or `host_id`); its disk id.
  uint32_t AddDisk(const std::string& uuid, uint32_t host_id = 0) {
    return topology.AddDisk(uuid, host_id != 0 ? host_id : host, kDiskIn);
  }
  // Moves an attached disk under another host, keeping its disk id.
  void MoveDisk(uint32_t disk_id, uint32_t to_host) {
    Topology& topo = topology.topo();
    std::unique_lock<std::shared_mutex> lock(topo.rwlock());
    Disk copy = *topo.GetBucketByDiskIdNotSafe(disk_id);
    ASSERT_EQ(topo.RemoveDisk(copy.id), kTopoOk);
    copy.parent_id = 0;
    copy.parent_type = kBucketUnknown;
    ASSERT_EQ(topo.AddDisk(to_host, kBucketHost, copy), kTopoOk);
  }
  void OutDisk(uint32_t disk_id) {
    std::unique_lock<std::shared_mutex> lock(topology.topo().rwlock());
    ASSERT_EQ(topology.topo().OutDisk(disk_id), kTopoOk);
  }

  // Reports through the entries the service calls; each must be answered.
  void ReportPgs(const std::vector<::store::PGInfoCount>& pgs) {
    ::store::QuarnelInfoCountRequest request;
    for (const auto& pg : pgs) *request.add_pg_infos() = pg;
    Report(request);
  }
  void ReportDisks(const std::vector<::store::DiskInfoCount>& disks) {
    ::store::QuarnelInfoCountRequest request;
    for (const auto& disk : disks) *request.add_disk_infos() = disk;
    Report(request);
  }
  void Report(const ::store::QuarnelInfoCountRequest& request) {
    ::store::QuarnelInfoCountResponse response;
    CountingDone done;
    counter.AddInfosCounter(&request, &response, &done);
    EXPECT_EQ(done.runs, 1);
    EXPECT_EQ(response.r(), 0);
  }
  void ReportSmart(const std::vector<::store::DiskSmartInfo>& smarts) {
    ::store::SmartInfoCountRequest request;
    for (const auto& smart : smarts) *request.add_disk_smart_info() = smart;
    ::store::SmartInfoCountResponse response;
    CountingDone done;
    counter.AddSmartInfosCounter(&request, &response, &done);
    EXPECT_EQ(done.runs, 1);
  }
  // A host's connections: (conn, src address, src port, dst address, dst port).
  void ReportConns(uint32_t host_ip, const std::vector<::store::Connection>& conns) {
    ::store::ConnectionInfosRequest request;
    request.set_host_ip(host_ip);
    for (const auto& conn : conns) *request.add_conns() = conn;
    ::store::ConnectionInfosResponse response;
    CountingDone done;
    counter.AddConnsInfoCounter(&request, &response, &done);
    EXPECT_EQ(done.runs, 1);
  }

  // The disk's record under `topo_id`; null when none.
  const DiskInfoCount* DiskRecord(int32_t topo_id, uint32_t disk_id) const {
    auto topo = counter.disk_counts().find(topo_id);
    if (topo == counter.disk_counts().end()) return nullptr;
    auto disk = topo->second.find(disk_id);
    return disk == topo->second.end() ? nullptr : &disk->second;
  }
  // Whole seconds on the statistics' clock.
  void Advance(int64_t seconds) { timer.Advance(std::chrono::seconds(seconds)); }

  ScopedOptions options;
  TopologyWorld topology;
  dovex::orvo::testing::ManualTimer timer;     // the statistics' own
  dovex::orvo::testing::InlineUpdateRunner pool;  // the statistics pool
  FakePools pools;
  QuarnelCounter counter;
  uint32_t root = 0;
  uint32_t host = 0;
};

// A connection entry of a report.
inline ::store::Connection Conn(uint64_t no, uint32_t src, uint32_t src_port, uint32_t dst,
                                uint32_t dst_port) {
  ::store::Connection conn;
  conn.set_conn(no);
  conn.set_src_ip_addr(src);
  conn.set_src_port(src_port);
  conn.set_dst_ip_addr(dst);
  conn.set_dst_port(dst_port);
  return conn;
}

}  // namespace dovex::orvo::store::qn::testing
