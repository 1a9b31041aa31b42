// The master's statistics store. Storage nodes push counters about PGs,
// disks, disk SMART logs and TCP connections; the store keeps the latest
// report of each, forms pool and topology totals, cluster-wide rates and
// per-step pool histories on its own timer, drops what stops being reported,
// and prints it all for the admin console.
//
// Threads: everything that touches the maps (the three report entries, the
// expiry and calculation passes, the dumps) runs as a task on the statistics
// pool, one worker thread, so the maps take no lock. The timer thread only
// queues the two passes and re-arms their ticks. Once per calculation the
// disks' states are read on the update thread and handed back. The cluster
// rates are atomics that the status command reads from the update thread.
//
// Nothing is kept outside the process: a new leader starts empty.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/console_request.h"
#include "store/master/quarnel/env/answer_text.h"
#include "store/master/quarnel/env/peer_line_limit.h"
#include "store/master/quarnel/env/quarnel_update.h"
#include "store/master/quarnel/env/rpc_context.h"
#include "store/master/quarnel/statistics/counter_records.h"

namespace google::protobuf {
class Closure;
}  // namespace google::protobuf

namespace store {
class ConnectionInfosRequest;
class ConnectionInfosResponse;
class DiskInfoCount;
class DiskSmartInfo;
class PGInfoCount;
class QuarnelInfoCountRequest;
class QuarnelInfoCountResponse;
class SmartInfoCountRequest;
class SmartInfoCountResponse;
}  // namespace store

namespace dovex::orvo::store::qn {

class PoolInfoSource;
class QuarnelTimer;
class TopologyLinks;
class TopologyWrapper;

using PgCountMap = std::map<uint32_t, PgInfoCount>;      // PG id -> latest report
using DiskCountMap = std::map<uint32_t, DiskInfoCount>;  // disk id -> latest report
using DiskStatusMap = std::map<uint32_t, std::string>;   // disk id -> "up", "down", "dead", ""

class QuarnelCounter {
 public:
  using CommandParams = common::console::CommandParams;

  // The connections kept of one host's report: a storage node has a few
  // hundred; this many records take well under a megabyte.
  static constexpr int kMaxConnsPerNode = 4096;
  // The hosts whose connections are kept: the largest tree (200,000 disks
  // on hosts of 4 or more) has at most 50,000. A report of one more host is
  // dropped.
  static constexpr size_t kMaxConnHosts = 65536;
  // The connections kept of all hosts together (about 170 MB at most): a
  // report that would go past it keeps what still fits.
  static constexpr size_t kMaxConnsKept = 1 << 20;
  // The connections one dump lists, at most (about 5 MB of text, 8 MB of
  // JSON, written in a few tens of milliseconds): the records may hold
  // kMaxConnsKept, and a dump of them all would take hundreds of megabytes
  // and seconds of a core per operator who asks. Those left out are counted
  // on a line of their own after the list (ConnsLeftOutNote).
  static constexpr size_t kMaxConnsListed = 65536;
  // The longest SMART text kept (a serial number, a 128-bit counter in
  // decimal): longer ones are cut to this, at the last whole character.
  static constexpr size_t kMaxSmartTextBytes = 64;

  // What the store works with; the pointers outlive it.
  struct Setup {
    QuarnelUpdate* update = nullptr;      // the update thread, where disk states are read
    TopologyWrapper* topology = nullptr;  // where disks are filed
    QuarnelTimer* timer = nullptr;        // null: a timer of its own (and its thread)
    QuarnelUpdate* pool = nullptr;        // null: a one-worker pool of its own, started by Init
  };

  // The process's store over the update pool and the topology, with its own
  // timer and pool; built on first use.
  static QuarnelCounter& GetInstance();

  explicit QuarnelCounter(const Setup& setup);
  // Shuts its own timer down (pending ticks dropped), then stops its own
  // pool after the tasks queued on it.
  ~QuarnelCounter();
  QuarnelCounter(const QuarnelCounter&) = delete;
  QuarnelCounter& operator=(const QuarnelCounter&) = delete;

  // Start-up, before Init: the pools (null: none).
  void SetPoolSource(PoolInfoSource* pools) { pools_ = pools; }

  // The leader's start-up: starts its own pool (false, and nothing armed,
  // when it cannot start), empties the pool, PG, topology and disk maps
  // (SMART and connection records stay), drops pending ticks and arms the
  // calculation tick (qn_counter_calculate_ms) and the expiry tick
  // (qn_counter_checkout_ms). Again later: the same pool, fresh ticks.
  bool Init();

  // Queues `task` on the statistics pool, behind everything queued before
  // (QuarnelUpdate::Submit: exactly one of task and on_refused runs).
  bool Submit(QuarnelUpdate::Task task, QuarnelUpdate::OnRefused on_refused = nullptr);
  QuarnelUpdate& pool() { return *counter_pool_; }

  // ---- reports (statistics pool) ----
  // Each merges its request's entries in order and then, when response and
  // done are given, answers r = 0 (and delay_internal =
  // qn_counter_delay_internal for the info counters) and runs done. A null
  // request is logged ("Req is null") and nothing runs; a null response or
  // done is logged ("parameter is null, Res=...") after the merge.
  void AddInfosCounter(const ::store::QuarnelInfoCountRequest* request,
                       ::store::QuarnelInfoCountResponse* response,
                       google::protobuf::Closure* done);
  void AddSmartInfosCounter(const ::store::SmartInfoCountRequest* request,
                            ::store::SmartInfoCountResponse* response,
                            google::protobuf::Closure* done);
  // The host's connection list is replaced by the request's first
  // kMaxConnsPerNode connections, fewer when all hosts together would keep
  // more than kMaxConnsKept; the rest are dropped with a log line. A host
  // beyond kMaxConnHosts is not kept at all.
  void AddConnsInfoCounter(const ::store::ConnectionInfosRequest* request,
                           ::store::ConnectionInfosResponse* response,
                           google::protobuf::Closure* done);

  // One PG report, filed under the pool in its id's top 8 bits; false, and
  // nothing kept, for a PG no pool holds (PoolInfoSource::GetAvailPgCnt), so
  // that peers cannot grow the table with made-up ids.
  bool AddPgInfosCount(const ::store::PGInfoCount& info);
  // One disk report, filed under the topology (root) that holds the disk; a
  // disk no root holds (unknown, unattached or OUT) is dropped. A disk filed
  // under another root before leaves that root at once (its record and, when
  // it was the last, the root's totals), so that no disk counts twice.
  void AddDiskInfosCount(const ::store::DiskInfoCount& info);
  // One SMART report; kept only for a disk the topology holds (attached or
  // not), so peers cannot grow the table with made-up ids, and its texts cut
  // to kMaxSmartTextBytes.
  void AddSmartInfoCount(const ::store::DiskSmartInfo& info);

  // ---- totals (statistics pool) ----
  // The pool's name and totals from its PGs of the pool's current version
  // (bytes times the pool's data-shard factor); nothing when the pool does
  // not exist. Last values, histories and last_time are not touched.
  void AddPgCountTotal(uint8_t pool_id, const PgCountMap& pgs, PoolInfoCount* pool);
  // The topology's sums over `disks`; the mean lengths are 0 for no disk.
  static void AddDiskCountTotal(const DiskCountMap& disks, TopoInfoCount* topo);

  // ---- the calculation (statistics pool) ----
  // CalculatePoolCounter, then CalculateTopoCounter.
  void CalculateCounter();
  // Pool records from the PG records (new ones start their histories now),
  // then a history step for every pool whose last step is at least
  // qn_counter_increment_s old.
  void CalculatePoolCounter();
  // Topology records from the disk records, then the disk status pass.
  void CalculateTopoCounter();
  // Sets last_time to now and every last value to its total.
  void InitLastCounter(PoolInfoCount* pool);
  // One history step of the pool's counters (bytes, then the write and the
  // read operations): the growth since the last step at the front of each
  // history (0, and a log line, when a total went backwards), at most
  // qn_counter_inccreate_num values kept.
  void CalculateIncremeteCount(PoolInfoCount* pool);
  void WriteIOPSIncremete(PoolInfoCount* pool);
  void ReadIOPSIncremete(PoolInfoCount* pool);
  // The cluster rates: per kind of traffic and direction, the sums over the
  // disks whose status is "up" of the rate and the IOPS, each pair counted
  // only when both are non-zero.
  void CalculateClusterRate();

  // ---- expiry and disk status (statistics pool) ----
  // CheckUpdatePoolInfo, CheckUpdateDiskInfo, then CheckUpdateConnInfo. A
  // record is stale when it is older than qn_counter_checkout_ms, in whole
  // seconds of the monotonic clock. SMART logs never expire: a disk reports
  // them rarely, and the table holds only disks the topology knows.
  void CheckUpdateTimeOut();
  // Stale PG records go; a pool left without PGs goes with its totals.
  void CheckUpdatePoolInfo();
  // A stale disk still filed by the topology under the same root is kept
  // with its measured figures zeroed; any other stale disk goes, and a
  // topology left without disks goes with its totals.
  void CheckUpdateDiskInfo();
  void CheckUpdateConnInfo();
  // Snapshots the disk ids, reads their states on the update thread
  // (QueryDiskStatus) and hands the texts to WriteStatus on this pool.
  void UpdateDiskStatus();
  // Every disk record's status from `statuses` ("" and a log line for a
  // disk without a word), then CalculateClusterRate.
  void WriteStatus(const DiskStatusMap& statuses);

  // ---- dumps (statistics pool; each answers the console call once) ----
  // "name" selects the first pool of that name; "pool not exist.\n" for none.
  void DumpPoolCounter(CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void DumpPoolCounterJson(CommandParams& params, std::shared_ptr<RpcContext> ctx);
  // "diskid" is a comma-separated list of disk ids, each disk shown once;
  // "disk not exist.\n" when none matched.
  void DumpDiskCounter(CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void DumpDiskCounterJson(CommandParams& params, std::shared_ptr<RpcContext> ctx);
  void DumpTopoCounter(std::shared_ptr<RpcContext> ctx);
  void DumpTopoCounterJson(std::shared_ptr<RpcContext> ctx);
  // Text, or JSON when "format" is exactly "json"; the first
  // kMaxConnsListed connections, then the note of those left out (a last
  // line, or "msg" after the last conn_<n>), when any were.
  void DumpConnCounter(CommandParams& params, std::shared_ptr<RpcContext> ctx);
  // Disk id 0: every disk's SMART record ("smart info is not exist" for
  // none); else that disk's ("disk is not exist" for none).
  void DumpSmartInfo(uint32_t disk_id, std::shared_ptr<RpcContext> ctx);
  void DumpSmartInfoJson(uint32_t disk_id, std::shared_ptr<RpcContext> ctx);
  // "diskid" and one "pginfo" child per PG of the list with its bytes (0 for
  // a PG without a report).
  void DumpALLPgInfoInDiskJson(uint32_t vdisk_id, std::vector<uint32_t> pg_ids,
                               std::shared_ptr<RpcContext> ctx);

  // ---- cluster rates (any thread) ----
  // The latest sums of one kind of traffic, read one value at a time (a
  // reader may see values of two calculations).
  TrafficRates GetTrafficRates(Traffic kind) const;

  // ---- the maps, for tests (statistics pool) ----
  const std::map<uint8_t, PoolInfoCount>& pool_counts() const { return pool_counts_; }
  const std::map<uint8_t, PgCountMap>& pg_counts() const { return pg_counts_; }
  const std::map<int32_t, TopoInfoCount>& topo_counts() const { return topo_counts_; }
  const std::map<int32_t, DiskCountMap>& disk_counts() const { return disk_counts_; }
  const std::map<uint32_t, DiskSmartInfoCount>& smart_counts() const { return smart_counts_; }
  const std::map<uint32_t, ConnsCounter>& conn_counts() const { return conn_counts_; }

 private:
  // The cluster rates of one kind of traffic.
  struct AtomicTrafficRates {
    std::atomic<uint64_t> write_rate{0};
    std::atomic<uint64_t> read_rate{0};
    std::atomic<uint32_t> write_iops{0};
    std::atomic<uint32_t> read_iops{0};
  };

  friend class CheckUpdateTick;
  friend class CalculateTick;

  // Schedule the two ticks (CheckUpdateTick, CalculateTick), each of which
  // queues its pass and then arms the next one.
  void ArmCheckTick();
  void ArmCalculateTick();
  CounterTime Now() const;
  // The root that files the disk; -1 when none does (unknown or OUT).
  int32_t TopoIdOfDisk(uint32_t disk_id) const;
  bool TopologyKnowsDisk(uint32_t disk_id) const;
  // Drops the disk's record from every topology but `topo_id`, and the
  // totals of a topology it leaves empty; recomputes those it leaves behind.
  void UnfileDiskElsewhere(uint32_t disk_id, int32_t topo_id);
  // The disk id list rule of the disk dumps: fn(disk_id, record) for every
  // record matching a valid token, in token order, a disk listed again
  // skipped; false when none matched.
  bool ForEachListedDisk(const std::string& list,
                         const std::function<void(uint32_t, const DiskInfoCount&)>& fn);
  // fn(connection) for those a dump lists: the first kMaxConnsListed, hosts
  // in ascending key order, each host's in report order.
  void ForEachListedConn(const std::function<void(const ConnetionInfo&)>& fn) const;
  // "<n> more connections not listed: a dump shows 65536 at most." when
  // ForEachListedConn leaves any out; else "".
  std::string ConnsLeftOutNote() const;
  // The connection dump's JSON form: conn_1, conn_2, ... over all hosts,
  // written straight (PrettyJsonWriter), as the tree's writer would.
  AnswerText ConnCounterJson() const;
  // The first pool named `name`; null when none.
  const std::pair<const uint8_t, PoolInfoCount>* FindPoolByName(const std::string& name) const;

  QuarnelUpdate* update_;
  TopologyWrapper* topology_;
  PoolInfoSource* pools_ = nullptr;
  std::unique_ptr<QuarnelUpdate> own_pool_;  // when the setup gave none
  std::unique_ptr<QuarnelTimer> own_timer_;  // when the setup gave none
  QuarnelUpdate* counter_pool_;
  QuarnelTimer* timer_;

  std::map<uint8_t, PoolInfoCount> pool_counts_;
  std::map<uint8_t, PgCountMap> pg_counts_;
  std::map<int32_t, TopoInfoCount> topo_counts_;
  std::map<int32_t, DiskCountMap> disk_counts_;
  std::map<uint32_t, DiskSmartInfoCount> smart_counts_;
  std::map<uint32_t, ConnsCounter> conn_counts_;
  size_t conns_kept_ = 0;  // connections in conn_counts_, all hosts together
  bool print_debug_ = false;  // qn_counter_print_debug at the last report
  // The lines a report can cause once per entry, then or when its records
  // expire, one window each: a report holds thousands of entries.
  PeerLineLimit unknown_disk_lines_;        // a disk report of a disk no root files
  PeerLineLimit unknown_smart_lines_;       // a SMART report of a disk the topology lacks
  PeerLineLimit expired_pg_lines_;
  PeerLineLimit expired_disk_lines_;
  PeerLineLimit expired_conn_lines_;
  PeerLineLimit disk_without_status_lines_;  // a reported disk the disk manager lacks
  PeerLineLimit stale_version_lines_;        // a PG record of another pool version, every pass
  PeerLineLimit missing_pool_lines_;         // records of a pool that is gone, every pass
  PeerLineLimit backwards_total_lines_;      // a pool total that went backwards
  PeerLineLimit conn_bound_lines_;           // a connection report past a bound of all hosts
  PeerLineLimit smart_text_lines_;           // a SMART text cut to kMaxSmartTextBytes
  PeerLineLimit invalid_disk_id_lines_;      // a token of a disk dump's list, per token
  std::array<AtomicTrafficRates, kTrafficCnt> rates_;
  // The sixteen cluster rates by name, over rates_.
  std::atomic<uint64_t>& client_write_rate_ = rates_[kClientTraffic].write_rate;
  std::atomic<uint64_t>& client_read_rate_ = rates_[kClientTraffic].read_rate;
  std::atomic<uint32_t>& client_write_iops_ = rates_[kClientTraffic].write_iops;
  std::atomic<uint32_t>& client_read_iops_ = rates_[kClientTraffic].read_iops;
  std::atomic<uint64_t>& backend_write_rate_ = rates_[kBackendTraffic].write_rate;
  std::atomic<uint64_t>& backend_read_rate_ = rates_[kBackendTraffic].read_rate;
  std::atomic<uint32_t>& backend_write_iops_ = rates_[kBackendTraffic].write_iops;
  std::atomic<uint32_t>& backend_read_iops_ = rates_[kBackendTraffic].read_iops;
  std::atomic<uint64_t>& veldra_write_rate_ = rates_[kVeldraTraffic].write_rate;
  std::atomic<uint64_t>& veldra_read_rate_ = rates_[kVeldraTraffic].read_rate;
  std::atomic<uint32_t>& veldra_write_iops_ = rates_[kVeldraTraffic].write_iops;
  std::atomic<uint32_t>& veldra_read_iops_ = rates_[kVeldraTraffic].read_iops;
  std::atomic<uint64_t>& recov_write_rate_ = rates_[kRecoveryTraffic].write_rate;
  std::atomic<uint64_t>& recov_read_rate_ = rates_[kRecoveryTraffic].read_rate;
  std::atomic<uint32_t>& recov_write_iops_ = rates_[kRecoveryTraffic].write_iops;
  std::atomic<uint32_t>& recov_read_iops_ = rates_[kRecoveryTraffic].read_iops;
};

// Fills each disk's word from the disk manager's state (through the
// topology's link to it); "" for a disk it does not hold. Update thread.
void QueryDiskStatus(const TopologyLinks& links, DiskStatusMap* statuses);

// The word the statistics show for a disk state: "up", "down", "dead", or ""
// for the others.
const char* DiskStatusWord(int32_t state);

}  // namespace dovex::orvo::store::qn
